#include "UnitSupport.h"

#include "support/TestSupport.h"

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <sys/stat.h>

#include "resources/resource.h"
#include "resources/Identity.h"
#include "service/ServiceHost.h"

namespace unitsupport
{
namespace
{
// The product offers no creatable classes; neither do the tests.
ObjectMapEntry s_objectMap[] = {{NULL, NULL, NULL, 0}};

std::string TracePath()
{
    char path[MAX_PATH];
    DWORD cch = GetEnvironmentVariableA("TEST_TRACE_LOG", path, sizeof(path));
    return (cch > 0 && cch < sizeof(path)) ? std::string(path, cch) : std::string();
}

// The text between the first '(' after marker and the matching "): stub" or ") stub".
std::string CallArgs(const std::string& line, const std::string& marker)
{
    size_t open = line.find(marker);
    if (open == std::string::npos)
        return std::string();
    open += marker.size();
    size_t close = line.rfind(')');
    return close != std::string::npos && close >= open ? line.substr(open, close - open) : std::string();
}

// Undoes the escapes of Wine's debug strings (\\, \", \n, \t, \r, \xNN, \uNNNN kept as is).
std::string Unescape(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i)
    {
        if (s[i] != '\\' || i + 1 >= s.size())
        {
            out += s[i];
            continue;
        }
        char c = s[++i];
        switch (c)
        {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        default: out += c; break;
        }
    }
    return out;
}
} // namespace

void InitHost()
{
    g_host.Initialize(s_objectMap, GetModuleHandleA(NULL), IDS_SERVICENAME, &LIBID_HostTypeLib);
}

StdoutCapture::StdoutCapture()
{
    m_path = TempFilePath("out");
    fflush(stdout);
    m_fdFile = _open(m_path.c_str(), _O_RDWR | _O_CREAT | _O_TRUNC | _O_TEXT, _S_IREAD | _S_IWRITE);
    if (m_fdFile < 0)
        return;
    m_fdSaved = _dup(1);
    _dup2(m_fdFile, 1);
}

StdoutCapture::~StdoutCapture()
{
    Finish();
}

std::string StdoutCapture::Finish()
{
    if (m_fdFile < 0)
        return std::string();
    fflush(stdout);
    if (m_fdSaved >= 0)
    {
        _dup2(m_fdSaved, 1);
        _close(m_fdSaved);
        m_fdSaved = -1;
    }
    _close(m_fdFile);
    m_fdFile = -1;
    std::string text = testsupport::ReadFileText(m_path);
    DeleteFileA(m_path.c_str());
    return text;
}

size_t TraceMark()
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(TracePath().c_str(), GetFileExInfoStandard, &data))
        return 0;
    return static_cast<size_t>(data.nFileSizeLow);
}

std::vector<TracedEvent> TracedEventsSince(size_t mark)
{
    // Lines look like:
    //   0114:fixme:advapi:RegisterEventSourceA ((null),"Source"): stub
    //   0114:fixme:advapi:ReportEventA (CAFE4242,0x0004,0x0000,0x00000000,00000000,0x0001,...): stub
    //   0114:trace:eventlog:ReportEventW L"text"
    //   0114:fixme:advapi:DeregisterEventSource (CAFE4242) stub
    char szThread[16];
    sprintf(szThread, "%04lx:", static_cast<unsigned long>(GetCurrentThreadId()));
    const std::string thread(szThread);

    std::vector<TracedEvent> events;
    std::string text = testsupport::TraceLogText(mark);
    size_t pos = 0;
    while (pos < text.size())
    {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.compare(0, thread.size(), thread) != 0)
            continue;
        line.erase(0, thread.size());

        if (line.compare(0, 33, "fixme:advapi:RegisterEventSourceA") == 0)
        {
            TracedEvent ev;
            std::string args = CallArgs(line, "RegisterEventSourceA (");
            size_t q1 = args.find('"');
            size_t q2 = args.rfind('"');
            if (q1 != std::string::npos && q2 > q1)
                ev.source = Unescape(args.substr(q1 + 1, q2 - q1 - 1));
            events.push_back(ev);
        }
        else if (line.compare(0, 25, "fixme:advapi:ReportEventA") == 0 && !events.empty())
        {
            events.back().reportArgs = CallArgs(line, "ReportEventA (");
        }
        else if (line.compare(0, 27, "trace:eventlog:ReportEventW") == 0 && !events.empty())
        {
            size_t q1 = line.find("L\"");
            size_t q2 = line.rfind('"');
            if (q1 != std::string::npos && q2 > q1 + 1)
                events.back().text = Unescape(line.substr(q1 + 2, q2 - q1 - 2));
        }
        else if (line.compare(0, 34, "fixme:advapi:DeregisterEventSource") == 0 && !events.empty())
        {
            events.back().bDeregistered = true;
        }
    }
    return events;
}

std::vector<std::string> ReadLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::string text = testsupport::ReadFileText(path);
    size_t pos = 0;
    while (pos < text.size())
    {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::string TempFilePath(const char* prefix)
{
    char dir[MAX_PATH];
    char path[MAX_PATH];
    GetTempPathA(sizeof(dir), dir);
    GetTempFileNameA(dir, prefix, 0, path);
    // GetTempFileName creates the file; the callers want only a fresh name.
    DeleteFileA(path);
    return path;
}

bool TakeQuitMessage(DWORD dwTimeoutMs)
{
    DWORD dwStart = GetTickCount();
    for (;;)
    {
        MSG msg;
        if (PeekMessageA(&msg, NULL, WM_QUIT, WM_QUIT, PM_REMOVE))
            return true;
        DWORD dwElapsed = GetTickCount() - dwStart;
        if (dwElapsed >= dwTimeoutMs)
            return false;
        MsgWaitForMultipleObjects(0, NULL, FALSE, dwTimeoutMs - dwElapsed, QS_POSTMESSAGE);
    }
}
} // namespace unitsupport
