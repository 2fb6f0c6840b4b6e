/*
 * Reads registry keys and service entries back into plain strings and structs, and runs the
 * product with its message boxes traced, so that tests can compare what a command left behind. The
 * registry readers open the key anew for each call and treat a key they cannot open like an empty
 * one. The traced runs mark the current end of the shared trace log, start the child, then search
 * only the text added after that mark, so runs that overlap would see each other's calls. Window
 * stations and product copies belong to objects whose destructors undo them.
 */
#include "RegistrationChecks.h"

#include <algorithm>
#include <stdio.h>

#include "support/TestSupport.h"

namespace regchecks
{
// The header's extern declarations give these constants external linkage; a const array at
// namespace scope would otherwise be private to this source file.
const char kAppIdsKey[] = "AppID";
const char kExeAppIdKey[] = "AppID\\TovrinGenerateSBInvSVC.EXE";
const char kTypeLibKey[] = "TypeLib\\{DBD0989C-40A5-481E-A170-133A71D3A95E}";
const char kServiceKey[] = "SYSTEM\\CurrentControlSet\\Services\\Marl Orvanta Generate Self Billed Invoice Service";
// Not the service entry: this key is named after the module, while the entry above has the long
// name with spaces. Both sit below Services, so a test can find one present without the other.
const char kSettingsRootKey[] = "SYSTEM\\CurrentControlSet\\Services\\TovrinGenerateSBInvSVC";
const char kAppIdText[] = "{E48A537A-684D-41A2-8D8A-445D3FBEA10A}";
const char kTypeLibHelpString[] = "TovrinGenerateSBInvSVC 1.0 Type Library";

namespace
{
class KeyHolder
{
public:
    KeyHolder(HKEY hRoot, const std::string& path)
    {
        // Every failure ends as NULL, so callers test Get() alone and cannot tell a missing key
        // from a denied one.
        if (RegOpenKeyExA(hRoot, path.c_str(), 0, KEY_READ, &m_h) != ERROR_SUCCESS)
            m_h = NULL;
    }
    ~KeyHolder()
    {
        if (m_h != NULL)
            RegCloseKey(m_h);
    }
    HKEY Get() const { return m_h; }

    // A copy would close the same handle a second time.
    KeyHolder(const KeyHolder&) = delete;
    KeyHolder& operator=(const KeyHolder&) = delete;

private:
    HKEY m_h = NULL;
};

std::string Hex(const std::string& data)
{
    std::string text;
    char buffer[4];
    // The unsigned type matters: a byte such as 0x80 held in a signed char would be widened to a
    // negative int and printed as ffffff80, cut short by the buffer.
    for (unsigned char ch : data)
    {
        snprintf(buffer, sizeof(buffer), "%02x", ch);
        text += buffer;
    }
    return text;
}

// Goes depth first, reading through path and printing shownAs. A DWORD value Start of 3 becomes
// "path|Start|4|03000000": type number 4, then the stored bytes in hex, so data with zero bytes or
// line breaks still fits on one line.
void SnapshotInto(HKEY hRoot, const std::string& path, const std::string& shownAs, std::vector<std::string>* pLines)
{
    pLines->push_back("[" + shownAs + "]");
    for (const std::string& name : ValueNames(hRoot, path))
    {
        RawValue value = ReadRaw(hRoot, path, name);
        std::string data = value.data;
        // Cuts before the first zero byte; data without one stays whole, because find then returns
        // npos.
        if (name == "DependOnService")
            data = data.substr(0, data.find('\0'));
        char type[16];
        snprintf(type, sizeof(type), "%lu", static_cast<unsigned long>(value.dwType));
        pLines->push_back(shownAs + "|" + name + "|" + type + "|" + Hex(data));
    }
    for (const std::string& subkey : SubkeyNames(hRoot, path))
        SnapshotInto(hRoot, path + "\\" + subkey, shownAs + "\\" + subkey, pLines);
}

std::wstring Widen(const std::string& text)
{
    // With length -1 the count includes the terminator: "abc" gives 4, so the string gets 3
    // characters and the second call writes its zero onto the string's own terminator. A count of
    // 0 (failure) or 1 (empty text) skips that call and returns an empty string.
    int cch = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, NULL, 0);
    std::wstring wide(cch > 0 ? cch - 1 : 0, L'\0');
    if (cch > 1)
        MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, &wide[0], cch);
    return wide;
}

// Long paths need the extended form for the file calls themselves.
std::wstring Extended(const std::wstring& path)
{
    // Windows does not normalise a path with this prefix, so it must be absolute, with single
    // backslashes and no "." or ".." parts.
    return L"\\\\?\\" + path;
}

// Empties the folder before removing it, since RemoveDirectoryW refuses one that still has
// entries. Errors are ignored, so whatever cannot be deleted stays behind together with its
// parents.
void RemoveTree(const std::wstring& dir)
{
    WIN32_FIND_DATAW found;
    HANDLE hFind = FindFirstFileW(Extended(dir + L"\\*").c_str(), &found);
    if (hFind != INVALID_HANDLE_VALUE)
    {
        do
        {
            std::wstring name = found.cFileName;
            // Following these two entries would recurse without end.
            if (name == L"." || name == L"..")
                continue;
            std::wstring child = dir + L"\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveTree(child);
            else
                DeleteFileW(Extended(child).c_str());
        } while (FindNextFileW(hFind, &found));
        // The search handle keeps the folder in use, so it is closed before the removal below.
        FindClose(hFind);
    }
    RemoveDirectoryW(Extended(dir).c_str());
}
} // namespace

std::string Narrow(const std::wstring& text)
{
    int cb = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, NULL, 0, NULL, NULL);
    std::string narrow(cb > 0 ? cb - 1 : 0, '\0');
    if (cb > 1)
        WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, &narrow[0], cb, NULL, NULL);
    return narrow;
}

std::vector<std::string> ValueNames(HKEY hRoot, const std::string& path)
{
    std::vector<std::string> names;
    KeyHolder key(hRoot, path);
    if (key.Get() == NULL)
        return names;
    for (DWORD i = 0;; ++i)
    {
        // A value name has at most 16383 characters, which leaves room for the terminator.
        char name[16384];
        // Set again on each pass, because the call replaces the buffer size with the length of the
        // name it found.
        DWORD cch = sizeof(name);
        if (RegEnumValueA(key.Get(), i, name, &cch, NULL, NULL, NULL, NULL) != ERROR_SUCCESS)
            break;
        names.push_back(std::string(name, cch));
    }
    return names;
}

std::vector<std::string> SubkeyNames(HKEY hRoot, const std::string& path)
{
    std::vector<std::string> names;
    KeyHolder key(hRoot, path);
    if (key.Get() == NULL)
        return names;
    for (DWORD i = 0;; ++i)
    {
        // Key names are limited to 255 characters, plus the terminator.
        char name[256];
        DWORD cch = sizeof(name);
        if (RegEnumKeyExA(key.Get(), i, name, &cch, NULL, NULL, NULL, NULL) != ERROR_SUCCESS)
            break;
        names.push_back(std::string(name, cch));
    }
    return names;
}

std::vector<std::string> Sorted(std::vector<std::string> names)
{
    std::sort(names.begin(), names.end());
    return names;
}

// A key that does not exist gives an empty string, while an existing one without values still
// gives its "[path]" line. Sorting the lines makes two snapshots comparable whatever order the
// registry enumerates in.
std::string Snapshot(HKEY hRoot, const std::string& path)
{
    std::vector<std::string> lines;
    if (testsupport::KeyExists(hRoot, path))
        SnapshotInto(hRoot, path, path, &lines);
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

RawValue ReadRaw(HKEY hRoot, const std::string& path, const std::string& name)
{
    RawValue value;
    value.bPresent = testsupport::ReadValue(hRoot, path, name, &value.dwType, &value.data);
    return value;
}

std::string WithTerminator(const std::string& text)
{
    // The explicit count is needed: appending the literal "\0" would add nothing, as it reads as
    // an empty C string.
    return text + std::string(1, '\0');
}

// bFound turns true only once the query itself has succeeded; a manager or service that cannot be
// opened leaves the defaults.
ServiceConfig QueryConfig(const std::string& serviceName)
{
    ServiceConfig config;
    SC_HANDLE hManager = OpenSCManagerA(NULL, NULL, SC_MANAGER_CONNECT);
    if (hManager == NULL)
        return config;
    SC_HANDLE hService = OpenServiceA(hManager, serviceName.c_str(), SERVICE_QUERY_CONFIG);
    if (hService != NULL)
    {
        DWORD cbNeeded = 0;
        // Called without a buffer to learn the size. The strings are stored behind the struct in
        // the same block, so sizeof the struct would not be enough.
        QueryServiceConfigA(hService, NULL, 0, &cbNeeded);
        std::vector<BYTE> buffer(cbNeeded > 0 ? cbNeeded : 1);
        QUERY_SERVICE_CONFIGA* pConfig = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
        if (cbNeeded > 0 && QueryServiceConfigA(hService, pConfig, cbNeeded, &cbNeeded))
        {
            config.bFound = true;
            config.dwServiceType = pConfig->dwServiceType;
            config.dwStartType = pConfig->dwStartType;
            config.dwErrorControl = pConfig->dwErrorControl;
            // The pointers lead into buffer, so the text is copied out before buffer goes away.
            config.binaryPath = pConfig->lpBinaryPathName != NULL ? pConfig->lpBinaryPathName : "";
            config.loadOrderGroup = pConfig->lpLoadOrderGroup != NULL ? pConfig->lpLoadOrderGroup : "";
            config.startName = pConfig->lpServiceStartName != NULL ? pConfig->lpServiceStartName : "";
            config.displayName = pConfig->lpDisplayName != NULL ? pConfig->lpDisplayName : "";
        }
        CloseServiceHandle(hService);
    }
    CloseServiceHandle(hManager);
    return config;
}

DWORD CreateOtherService(const std::string& name, const std::string& displayName)
{
    SC_HANDLE hManager = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    if (hManager == NULL)
        return GetLastError();
    SC_HANDLE hService = CreateServiceA(hManager, name.c_str(), displayName.c_str(), SERVICE_ALL_ACCESS,
                                        SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                        "C:\\windows\\system32\\cmd.exe", NULL, NULL, NULL, NULL, NULL);
    // The error is taken before the handles are closed, as those calls may change it.
    DWORD dwError = hService != NULL ? ERROR_SUCCESS : GetLastError();
    if (hService != NULL)
        CloseServiceHandle(hService);
    CloseServiceHandle(hManager);
    return dwError;
}

DWORD DeleteServiceByName(const std::string& name)
{
    SC_HANDLE hManager = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    if (hManager == NULL)
        return GetLastError();
    SC_HANDLE hService = OpenServiceA(hManager, name.c_str(), DELETE);
    DWORD dwError = ERROR_SUCCESS;
    if (hService == NULL)
        dwError = GetLastError();
    else if (!DeleteService(hService))
        dwError = GetLastError();
    // A deleted service is only marked at first; its entry goes once the last open handle to it is
    // closed.
    if (hService != NULL)
        CloseServiceHandle(hService);
    CloseServiceHandle(hManager);
    return dwError;
}

size_t TraceLogSize()
{
    return TraceLogSince(0).size();
}

std::string TraceLogSince(size_t nFrom)
{
    return testsupport::TraceLogText(nFrom);
}

TracedRun RunWithBoxes(const std::string& commandLine, DWORD dwTimeoutMs)
{
    TracedRun run;
    size_t nMark = TraceLogSize();
    run.result = testsupport::RunProcess(commandLine, dwTimeoutMs, testsupport::RelayMessageBoxEnv());
    std::string trace = TraceLogSince(nMark);
    // Every process with the relay trace on names its filter first.
    run.bTraced = trace.find("RelayInclude") != std::string::npos;
    run.boxes = testsupport::MessageBoxCalls(trace);
    return run;
}

TracedRun RunWithBoxesOnDesktop(const std::string& commandLine, const std::string& desktop, DWORD dwTimeoutMs)
{
    TracedRun run;
    size_t nMark = TraceLogSize();
    // The child takes its trace setting from the environment it inherits.
    char old[1024];
    DWORD cchOld = GetEnvironmentVariableA("WINEDEBUG", old, sizeof(old));
    // The entry has the form NAME=value, and only the part after the equals sign is set below.
    std::string relay = testsupport::RelayMessageBoxEnv()[0];
    SetEnvironmentVariableA("WINEDEBUG", relay.substr(relay.find('=') + 1).c_str());
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    std::string desktopName = desktop;
    si.lpDesktop = &desktopName[0];
    PROCESS_INFORMATION pi = {};
    std::string cmd = commandLine;
    BOOL bStarted = CreateProcessA(NULL, &cmd[0], NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi);
    // Restored before the start is checked, so a failed start does not leave tracing on for later
    // children. NULL removes the variable if it was not set before.
    SetEnvironmentVariableA("WINEDEBUG", cchOld > 0 && cchOld < sizeof(old) ? old : NULL);
    if (!bStarted)
        return run;
    run.result.bFinished = WaitForSingleObject(pi.hProcess, dwTimeoutMs) == WAIT_OBJECT_0;
    if (!run.result.bFinished)
    {
        // A child that ran out of time is ended with exit code 999. The second wait lets it really
        // end before its exit code and trace are read.
        TerminateProcess(pi.hProcess, 999);
        WaitForSingleObject(pi.hProcess, 10000);
    }
    GetExitCodeProcess(pi.hProcess, &run.result.dwExitCode);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    std::string trace = TraceLogSince(nMark);
    run.bTraced = trace.find("RelayInclude") != std::string::npos;
    run.boxes = testsupport::MessageBoxCalls(trace);
    return run;
}

HiddenWindowStation::HiddenWindowStation(const char* pszName) : m_name(pszName)
{
    m_hStation = CreateWindowStationA(pszName, 0, WINSTA_ALL_ACCESS, NULL);
    if (m_hStation == NULL)
        return;
    // A desktop is made in the process's current station, so switch there for the call.
    HWINSTA hOwn = GetProcessWindowStation();
    if (SetProcessWindowStation(m_hStation))
    {
        m_hDesktop = CreateDesktopA("Default", NULL, NULL, 0, GENERIC_ALL, NULL);
        // Switches back even if no desktop was made; Made() then reports false.
        SetProcessWindowStation(hOwn);
    }
}

HiddenWindowStation::~HiddenWindowStation()
{
    // The desktop lives inside the station, so it is closed first.
    if (m_hDesktop != NULL)
        CloseDesktop(m_hDesktop);
    if (m_hStation != NULL)
        CloseWindowStation(m_hStation);
}

DWORD HiddenWindowStation::Flags() const
{
    USEROBJECTFLAGS flags = {};
    DWORD cbNeeded = 0;
    if (m_hStation == NULL || !GetUserObjectInformationA(m_hStation, UOI_FLAGS, &flags, sizeof(flags), &cbNeeded))
        return 0xFFFFFFFF;
    return flags.dwFlags;
}

std::string ProductCommand(const std::string& arguments)
{
    std::string cmd = "\"" + testsupport::ProductExe() + "\"";
    if (!arguments.empty())
        cmd += " " + arguments;
    return cmd;
}

ProductCopy::~ProductCopy()
{
    if (!m_root.empty())
        RemoveTree(m_root);
}

// Creates one level at a time, as CreateDirectoryW needs an existing parent. For "a\\b" the first
// pass takes characters 0 to 1 and makes temp\\a, the second starts at 2 and makes temp\\a\\b,
// then start is 4 and the loop ends. relativeDir must begin with a folder of the test's own,
// because the destructor removes that folder with all its contents.
bool ProductCopy::Make(const std::wstring& relativeDir, DWORD* pdwError)
{
    WCHAR temp[MAX_PATH];
    DWORD cch = GetTempPathW(MAX_PATH, temp);
    if (cch == 0 || cch >= MAX_PATH)
    {
        *pdwError = GetLastError();
        return false;
    }
    std::wstring dir(temp, cch);
    // The loop puts a backslash before each name, and a doubled one would not be collapsed in the
    // extended form.
    if (!dir.empty() && dir.back() == L'\\')
        dir.pop_back();
    size_t start = 0;
    while (start <= relativeDir.size())
    {
        size_t end = relativeDir.find(L'\\', start);
        if (end == std::wstring::npos)
            end = relativeDir.size();
        dir += L"\\" + relativeDir.substr(start, end - start);
        if (!CreateDirectoryW(Extended(dir).c_str(), NULL) && GetLastError() != ERROR_ALREADY_EXISTS)
        {
            *pdwError = GetLastError();
            return false;
        }
        // Recorded right after the first level, so the destructor also cleans up when a deeper
        // level or the copy fails.
        if (m_root.empty())
            m_root = dir;
        start = end + 1;
    }
    m_dir = dir;
    std::wstring source = Widen(testsupport::ProductExe());
    // FALSE lets the copy replace an executable left from an earlier run. ExePathW() builds on
    // m_dir, which therefore has to be set first.
    if (!CopyFileW(Extended(source).c_str(), Extended(ExePathW()).c_str(), FALSE))
    {
        *pdwError = GetLastError();
        return false;
    }
    *pdwError = ERROR_SUCCESS;
    return true;
}

std::string ProductCopy::ExePath() const
{
    return Narrow(ExePathW());
}

std::string ProductCopy::Dir() const
{
    return Narrow(m_dir);
}
} // namespace regchecks
