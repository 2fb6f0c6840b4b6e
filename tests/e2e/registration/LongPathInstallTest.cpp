#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/ServiceHost.h"
#include "support/Expected.h"
#include "support/Registry.h"
#include "support/ServiceControl.h"
#include "unit/UnitSupport.h"

// The installation code of the host, run in a program that is built deep below a folder
// path longer than MAX_PATH, against the real control manager. Wine cannot start a program
// from such a path with CreateProcess (the end-to-end case skips there), but its loader can
// start this one, so the entry made from a long module path is seen here all the same.

using namespace expect;
using namespace testsupport;

namespace
{
std::string ModulePath()
{
    std::vector<char> buffer(32768);
    DWORD cch = GetModuleFileNameA(NULL, buffer.data(), static_cast<DWORD>(buffer.size()));
    return std::string(buffer.data(), cch);
}

class LongPathInstall : public testing::Test
{
protected:
    void SetUp() override
    {
        unitsupport::InitHost();
        ASSERT_STREQ(kServiceName, g_host.m_szName);
    }
    void TearDown() override { g_host.RemoveService(); }
};

TEST_F(LongPathInstall, EntryHoldsTheWholeQuotedPath)
{
    const std::string path = ModulePath();
    ASSERT_GT(path.size(), static_cast<size_t>(MAX_PATH)) << path;

    ASSERT_EQ(0u, g_host.InstallService());
    const std::string quoted = "\"" + path + "\"";
    EXPECT_EQ(quoted, QueryConfig(kServiceName).binaryPath);
    std::string imagePath;
    EXPECT_TRUE(ReadString(HKEY_LOCAL_MACHINE, kServiceKey, "ImagePath", &imagePath));
    EXPECT_EQ(quoted, imagePath);

    EXPECT_EQ(0u, g_host.RemoveService());
    EXPECT_FALSE(QueryConfig(kServiceName).bFound);
}
} // namespace
