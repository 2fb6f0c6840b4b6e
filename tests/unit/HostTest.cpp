#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "UnitSupport.h"
#include "service/ServiceHost.h"
#include "support/Expected.h"
#include "support/Registry.h"
#include "support/StatusRecordCheck.h"
#include "support/WineTrace.h"

namespace
{
using unitsupport::StdoutCapture;

std::string Repeat(char ch, size_t n)
{
    return std::string(n, ch);
}

// One message as the trace shows it: the source registration, the report's argument list as
// printed, the insertion string, and whether the source was deregistered before the next.
struct TracedEvent
{
    std::string source;     // RegisterEventSourceA's second argument
    std::string reportArgs; // the text between the parentheses of the ReportEventA line
    std::string text;       // ReportEventW's string
    bool bDeregistered = false;
};

// The text between the '(' after marker and the line's last ')'.
std::string CallArgs(const std::string& line, const std::string& marker)
{
    size_t open = line.find(marker);
    if (open == std::string::npos)
        return std::string();
    open += marker.size();
    size_t close = line.rfind(')');
    return close != std::string::npos && close >= open ? line.substr(open, close - open) : std::string();
}

bool StartsWith(const std::string& text, const char* pszPrefix)
{
    return text.compare(0, strlen(pszPrefix), pszPrefix) == 0;
}

// Event-log calls made by the calling thread since the mark, oldest first. Lines look like:
//   0114:fixme:advapi:RegisterEventSourceA ((null),"Source"): stub
//   0114:fixme:advapi:ReportEventA (CAFE4242,0x0004,0x0000,0x00000000,00000000,0x0001,...): stub
//   0114:trace:eventlog:ReportEventW L"text"
//   0114:fixme:advapi:DeregisterEventSource (CAFE4242) stub
std::vector<TracedEvent> TracedEventsSince(size_t mark)
{
    char szThread[16];
    snprintf(szThread, sizeof(szThread), "%04lx:", static_cast<unsigned long>(GetCurrentThreadId()));
    std::vector<TracedEvent> events;
    for (const std::string& threadLine : testsupport::TraceLinesSince(mark))
    {
        if (!StartsWith(threadLine, szThread))
            continue;
        const std::string line = threadLine.substr(strlen(szThread));
        std::vector<std::string> strings = testsupport::QuotedStrings(line);
        if (StartsWith(line, "fixme:advapi:RegisterEventSourceA"))
        {
            TracedEvent ev;
            ev.source = strings.empty() ? std::string() : strings[0];
            events.push_back(ev);
        }
        else if (StartsWith(line, "fixme:advapi:ReportEventA") && !events.empty())
        {
            events.back().reportArgs = CallArgs(line, "ReportEventA (");
        }
        else if (StartsWith(line, "trace:eventlog:ReportEventW") && !events.empty())
        {
            events.back().text = strings.empty() ? std::string() : strings[0];
        }
        else if (StartsWith(line, "fixme:advapi:DeregisterEventSource") && !events.empty())
        {
            events.back().bDeregistered = true;
        }
    }
    return events;
}

class HostTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        unitsupport::InitHost();
        m_bSavedMode = g_host.m_bAsService;
    }
    void TearDown() override
    {
        g_host.m_bAsService = m_bSavedMode;
        testsupport::DeleteTree(HKEY_LOCAL_MACHINE, expect::kParametersKey);
    }

    // What LogText writes stand-alone for one call.
    static std::string StandAloneOutput(const char* pszText)
    {
        g_host.m_bAsService = FALSE;
        StdoutCapture capture;
        g_host.LogText(pszText);
        return capture.Finish();
    }

    BOOL m_bSavedMode = TRUE;
};

TEST_F(HostTest, InitializeSetsTheRecordFromTheResourcesAndTheSetting)
{
    // Everything Initialize owns starts out wrong, so each field shows that it was written.
    testsupport::WriteDword(HKEY_LOCAL_MACHINE, expect::kParametersKey, "Interval", 7);
    lstrcpyA(g_host.m_szName, "stale");
    g_host.m_bAsService = FALSE;
    g_host.m_hStatus = reinterpret_cast<SERVICE_STATUS_HANDLE>(static_cast<INT_PTR>(0x1234));
    memset(&g_host.m_svcStatus, 0xA5, sizeof(g_host.m_svcStatus));
    g_host.m_dwSettingMinutes = 0;

    unitsupport::InitHost();

    EXPECT_STREQ(expect::kServiceName, g_host.m_szName);
    EXPECT_EQ(GetModuleHandleA(NULL), g_host.GetModuleInstance());
    EXPECT_TRUE(g_host.m_bAsService);
    EXPECT_EQ(nullptr, g_host.m_hStatus);
    EXPECT_STATUS_RECORD(g_host.m_svcStatus, SERVICE_STOPPED);
    // The interval setting is read as part of it.
    EXPECT_EQ(7u, g_host.m_dwSettingMinutes);
}

TEST_F(HostTest, StandAloneWritesOneLineEndingInCrLf)
{
    struct Case
    {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {expect::kTimerFailed, expect::Line(expect::kTimerFailed)},
        // Written exactly as passed: no placeholder is expanded.
        {"100% done %s %d %n", "100% done %s %d %n\r\n"},
        {"", "\r\n"},
        {Repeat('x', 255), Repeat('x', 255) + "\r\n"},
        // Cut at 255 characters, never overrun.
        {Repeat('y', 256), Repeat('y', 255) + "\r\n"},
        {Repeat('z', 300), Repeat('z', 255) + "\r\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, StandAloneOutput(c.text.c_str())) << "text of " << c.text.size() << " characters";
}

TEST_F(HostTest, ServiceModeReportsEachMessageAsOneInformationEventUnderItsOwnSource)
{
    const std::string texts[] = {expect::kServiceStopped, "second message", Repeat('e', 300)};
    g_host.m_bAsService = TRUE;
    size_t mark = testsupport::TraceMark();
    {
        // Nothing goes to standard output in service mode.
        StdoutCapture capture;
        for (const std::string& text : texts)
            g_host.LogText(text.c_str());
        EXPECT_EQ("", capture.Finish());
    }

    std::vector<TracedEvent> events = TracedEventsSince(mark);
    ASSERT_EQ(3u, events.size()) << "one source registration per message";
    for (size_t i = 0; i < events.size(); ++i)
    {
        const TracedEvent& ev = events[i];
        SCOPED_TRACE("message " + std::to_string(i));
        EXPECT_EQ(expect::kServiceName, ev.source);
        EXPECT_TRUE(ev.bDeregistered);
        // handle, type, category, event id, user SID, string count, data size, strings, data
        std::vector<std::string> fields;
        size_t start = 0;
        for (size_t comma; (comma = ev.reportArgs.find(',', start)) != std::string::npos; start = comma + 1)
            fields.push_back(ev.reportArgs.substr(start, comma - start));
        fields.push_back(ev.reportArgs.substr(start));
        ASSERT_EQ(9u, fields.size()) << ev.reportArgs;
        EXPECT_EQ("0x0004", fields[1]) << "information event";
        EXPECT_EQ("0x0000", fields[2]) << "category";
        EXPECT_EQ("0x00000000", fields[3]) << "event id";
        EXPECT_EQ("00000000", fields[4]) << "user SID";
        EXPECT_EQ("0x0001", fields[5]) << "one insertion string";
        EXPECT_EQ("0x00000000", fields[6]) << "raw data size";
        EXPECT_EQ("00000000", fields[8]) << "raw data";
    }
    EXPECT_EQ(texts[0], events[0].text);
    EXPECT_EQ(texts[1], events[1].text);
    EXPECT_EQ(Repeat('e', 255), events[2].text);
}

TEST_F(HostTest, LogResourceTextWritesTheStringTableText)
{
    struct Case
    {
        UINT id;
        const char* text;
    };
    const Case cases[] = {
        {100, expect::kServiceName},
        {101, expect::kCreateFailed},
        {102, expect::kNoRunMethod},
        {103, expect::kRunFailed},
        {104, expect::kIntervalTooLarge},
        {105, expect::kIntervalTooSmall},
        {106, expect::kModuleName},
    };
    g_host.m_bAsService = FALSE;
    for (const Case& c : cases)
    {
        StdoutCapture capture;
        g_host.LogResourceText(c.id);
        EXPECT_EQ(expect::Line(c.text), capture.Finish()) << "string " << c.id;
    }
}
} // namespace
