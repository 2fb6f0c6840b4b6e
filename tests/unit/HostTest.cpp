#include <gtest/gtest.h>

#include <string.h>

#include "UnitSupport.h"
#include "resources/resource.h"
#include "service/ServiceHost.h"
#include "support/TestSupport.h"

namespace
{
using unitsupport::StdoutCapture;
using unitsupport::TracedEvent;

const char kParametersKey[] = "SYSTEM\\CurrentControlSet\\Services\\TovrinGenerateSBInvSVC\\Parameters";

std::string Repeat(char ch, size_t n)
{
    return std::string(n, ch);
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
        testsupport::DeleteTree(HKEY_LOCAL_MACHINE, kParametersKey);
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
    testsupport::WriteDword(HKEY_LOCAL_MACHINE, kParametersKey, "Interval", 7);
    lstrcpyA(g_host.m_szName, "stale");
    g_host.m_bAsService = FALSE;
    g_host.m_hStatus = reinterpret_cast<SERVICE_STATUS_HANDLE>(static_cast<INT_PTR>(0x1234));
    memset(&g_host.m_svcStatus, 0xA5, sizeof(g_host.m_svcStatus));
    g_host.m_dwSettingMinutes = 0;

    unitsupport::InitHost();

    EXPECT_STREQ(testsupport::kServiceName, g_host.m_szName);
    EXPECT_EQ(GetModuleHandleA(NULL), g_host.GetModuleInstance());
    EXPECT_TRUE(g_host.m_bAsService);
    EXPECT_EQ(nullptr, g_host.m_hStatus);
    const SERVICE_STATUS& s = g_host.m_svcStatus;
    EXPECT_EQ(static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS), s.dwServiceType);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), s.dwCurrentState);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_ACCEPT_STOP), s.dwControlsAccepted);
    EXPECT_EQ(0u, s.dwWin32ExitCode);
    EXPECT_EQ(0u, s.dwServiceSpecificExitCode);
    EXPECT_EQ(0u, s.dwCheckPoint);
    EXPECT_EQ(0u, s.dwWaitHint);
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
        {"Failed to create timer", "Failed to create timer\r\n"},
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
    const std::string texts[] = {"Service stopped", "second message", Repeat('e', 300)};
    g_host.m_bAsService = TRUE;
    size_t mark = unitsupport::TraceMark();
    {
        // Nothing goes to standard output in service mode.
        StdoutCapture capture;
        for (const std::string& text : texts)
            g_host.LogText(text.c_str());
        EXPECT_EQ("", capture.Finish());
    }

    std::vector<TracedEvent> events = unitsupport::TracedEventsSince(mark);
    ASSERT_EQ(3u, events.size()) << "one source registration per message";
    for (size_t i = 0; i < events.size(); ++i)
    {
        const TracedEvent& ev = events[i];
        SCOPED_TRACE("message " + std::to_string(i));
        EXPECT_EQ(testsupport::kServiceName, ev.source);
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
        {100, "Marl Orvanta Generate Self Billed Invoice Service"},
        {101, "Unable to create instance of NTSevice.NTServiceHandler"},
        {102, "Object NTSevice.NTServiceHandler does not support the Run() method"},
        {103, "Error calling Run() on NTService.NTServiceHandler"},
        {104, "Interval too large, defaulting to minimum value of 1 minute"},
        {105, "Interval too small, defaulting to minimum of 1 minute"},
        {106, "TovrinGenerateSBInvSVC"},
    };
    g_host.m_bAsService = FALSE;
    for (const Case& c : cases)
    {
        StdoutCapture capture;
        g_host.LogResourceText(c.id);
        EXPECT_EQ(std::string(c.text) + "\r\n", capture.Finish()) << "string " << c.id;
    }
}
} // namespace
