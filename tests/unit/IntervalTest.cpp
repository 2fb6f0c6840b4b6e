/*
 * Checks how the stored Interval setting and the start parameters together decide the run period
 * in milliseconds and what is logged about it. A table drives a single test: for each row the
 * registry is put into the wanted state, the host is initialised so that it reads the setting, and
 * AdoptInterval is called with an argument list built from the row. The order matters, because the
 * setting is read during initialisation and not when the interval is adopted. The host is the
 * global g_host, so its mode and period are set again for each row.
 */
#include <gtest/gtest.h>

#include <vector>

#include "UnitSupport.h"
#include "service/ServiceHost.h"
#include "support/Expected.h"
#include "support/Registry.h"

namespace
{
// kCases copies both texts while it is initialised, and objects in one file are initialised in
// order of definition, so these two have to stay above the table.
const std::string kTooLarge = expect::Line(expect::kIntervalTooLarge);
const std::string kTooSmall = expect::Line(expect::kIntervalTooSmall);

// How the setting is stored, if at all.
enum Stored
{
    // Matches neither Dword nor a row of kStoredValues, so StoreSetting only deletes and the key
    // stays absent.
    NoKey,
    KeyWithoutValue,
    Dword,
    TextFifteen,   // REG_SZ "15"
    BinaryEight,   // REG_BINARY of 8 bytes
    BinaryFour,    // REG_BINARY of 4 bytes
    DwordTwoBytes, // REG_DWORD of 2 bytes, 0x0F 0x01
    DwordNoBytes,  // REG_DWORD without data
    DwordFiveBytes // REG_DWORD of 5 bytes
};

struct IntervalCase
{
    const char* name;
    Stored stored;
    DWORD dwSetting;                 // for Dword
    std::vector<const char*> params; // start parameters after the service name; none: stand-alone
    bool bStandAlone;                // AdoptInterval(0, NULL), as the stand-alone run calls it
    // Minutes times 60000, so 15 gives 900000; a number of minutes out of range at either end
    // gives 60000.
    DWORD dwPeriodMs;
    // Settings 0 and 1 both end at 60000, so only this text tells a replaced value from an
    // accepted one.
    std::string output; // what is logged, stand-alone
};

// The upper limit comes from the DWORD period: 71582 * 60000 = 4294920000 still fits, while 71583
// * 60000 = 4294980000 would pass 2^32 = 4294967296. A minus sign negates modulo 2^32, so -5
// becomes 4294967291 and is too large, and -4294967295 becomes 1. A single start parameter decides
// even when it is unusable: with setting 5 stored, an empty one gives one minute, not five.
const IntervalCase kCases[] = {
    {"no key, no start parameter", NoKey, 0, {}, false, 60000, ""},
    {"key without the value", KeyWithoutValue, 0, {}, false, 60000, ""},
    {"setting 0", Dword, 0, {}, false, 60000, kTooSmall},
    {"setting 1", Dword, 1, {}, false, 60000, ""},
    {"setting 15", Dword, 15, {}, false, 900000, ""},
    {"setting 71582, the largest", Dword, 71582, {}, false, 4294920000u, ""},
    {"setting 71583", Dword, 71583, {}, false, 60000, kTooLarge},
    {"setting 0xFFFFFFFF", Dword, 0xFFFFFFFF, {}, false, 60000, kTooLarge},
    {"stand-alone takes the setting", Dword, 15, {}, true, 900000, ""},
    {"stand-alone clamps the setting", Dword, 0, {}, true, 60000, kTooSmall},
    {"one start parameter wins over the setting", Dword, 5, {"30"}, false, 1800000, ""},
    {"two start parameters are ignored", Dword, 5, {"30", "40"}, false, 300000, ""},
    {"start parameter 71582", NoKey, 0, {"71582"}, false, 4294920000u, ""},
    {"start parameter 71583", NoKey, 0, {"71583"}, false, 60000, kTooLarge},
    {"start parameter -5 is a huge number", Dword, 5, {"-5"}, false, 60000, kTooLarge},
    {"start parameter 0", Dword, 5, {"0"}, false, 60000, kTooSmall},
    {"start parameter without digits", Dword, 5, {"-Service"}, false, 60000, kTooSmall},
    {"empty start parameter", Dword, 5, {""}, false, 60000, kTooSmall},
    {"trailing letters are ignored", NoKey, 0, {"7abc"}, false, 420000, ""},
    {"leading white space is skipped", NoKey, 0, {" \t\n\v\f\r12"}, false, 720000, ""},
    {"white space after the sign ends the number", NoKey, 0, {"+ 8"}, false, 60000, kTooSmall},
    {"plus sign", NoKey, 0, {"+8"}, false, 480000, ""},
    {"a second sign ends the number", NoKey, 0, {"--8"}, false, 60000, kTooSmall},
    {"digits wrap modulo 2^32 to 1", NoKey, 0, {"4294967297"}, false, 60000, ""},
    {"digits wrap modulo 2^32 to 0", NoKey, 0, {"4294967296"}, false, 60000, kTooSmall},
    {"digits wrap modulo 2^32 to 15", NoKey, 0, {"4294967311"}, false, 900000, ""},
    {"minus wraps back to 1", NoKey, 0, {"-4294967295"}, false, 60000, ""},
    // A text or a longer value is not a DWORD setting: one minute, silently.
    {"REG_SZ \"15\" is unreadable", TextFifteen, 0, {}, false, 60000, ""},
    {"REG_BINARY of 8 bytes is unreadable", BinaryEight, 0, {}, false, 60000, ""},
    {"REG_BINARY of 4 bytes is unreadable", BinaryFour, 0, {}, false, 60000, ""},
    // A shorter DWORD gives its bytes as the low-order bytes of the minutes.
    {"REG_DWORD of 2 bytes gives 0x010F minutes", DwordTwoBytes, 0, {}, false, 0x010F * 60000u, ""},
    {"REG_DWORD without data gives 0 minutes", DwordNoBytes, 0, {}, false, 60000, kTooSmall},
    {"REG_DWORD of 5 bytes is unreadable", DwordFiveBytes, 0, {}, false, 60000, ""},
};

// The bytes of every form but Dword, whose value is the case's setting.
struct StoredValue
{
    Stored stored;
    const char* pszName;
    DWORD dwType;
    const char* pData;
    // Given explicitly because the data may hold zero bytes, which a string length would stop at;
    // for REG_SZ it counts the terminator.
    DWORD cbData;
};

const StoredValue kStoredValues[] = {
    {KeyWithoutValue, "Other", REG_SZ, "x", 2},
    {TextFifteen, "Interval", REG_SZ, "15", 3},
    {BinaryEight, "Interval", REG_BINARY, "\x0F\0\0\0\0\0\0\0", 8},
    {BinaryFour, "Interval", REG_BINARY, "\x0F\0\0\0", 4},
    {DwordTwoBytes, "Interval", REG_DWORD, "\x0F\x01", 2},
    {DwordNoBytes, "Interval", REG_DWORD, "", 0},
    {DwordFiveBytes, "Interval", REG_DWORD, "\x0F\0\0\0\0", 5},
};

void StoreSetting(const IntervalCase& c)
{
    // Without this an Interval left by the row before would still be read in the KeyWithoutValue
    // case, which writes only a value of another name.
    testsupport::DeleteTree(HKEY_LOCAL_MACHINE, expect::kParametersKey);
    if (c.stored == Dword)
        testsupport::WriteDword(HKEY_LOCAL_MACHINE, expect::kParametersKey, "Interval", c.dwSetting);
    for (const StoredValue& value : kStoredValues)
    {
        if (value.stored == c.stored)
            testsupport::WriteValue(HKEY_LOCAL_MACHINE, expect::kParametersKey, value.pszName, value.dwType,
                                    value.pData, value.cbData);
    }
}

TEST(Interval, SettingAndStartParameterGiveThePeriodAndTheMessages)
{
    for (const IntervalCase& c : kCases)
    {
        SCOPED_TRACE(c.name);
        StoreSetting(c);
        // Initialize reads the setting, as at every start of the process.
        unitsupport::InitHost();
        // Set after InitHost, which switches to service mode; in that mode messages go to the
        // event log and the capture would stay empty.
        g_host.m_bAsService = FALSE;
        // A value that no row expects, so a call that leaves the period unset fails.
        g_host.m_dwPeriodMs = 12345;

        std::vector<char*> argv;
        argv.push_back(g_host.m_szName);
        for (const char* param : c.params)
            argv.push_back(const_cast<char*>(param));
        // The terminator is not counted in the argument count passed below: one start parameter
        // gives a count of 2, the service name included.
        argv.push_back(NULL);

        // Begun only after InitHost, so the text compared is what AdoptInterval alone writes.
        unitsupport::StdoutCapture capture;
        if (c.bStandAlone)
            g_host.AdoptInterval(0, NULL);
        else
            g_host.AdoptInterval(static_cast<DWORD>(argv.size() - 1), argv.data());
        std::string output = capture.Finish();

        EXPECT_EQ(c.dwPeriodMs, g_host.m_dwPeriodMs);
        EXPECT_EQ(c.output, output);
    }
    // The checks in the loop are not fatal, so this is reached after a failed row too and no
    // setting is left for later tests to read.
    testsupport::DeleteTree(HKEY_LOCAL_MACHINE, expect::kParametersKey);
}
} // namespace
