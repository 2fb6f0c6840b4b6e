#include <gtest/gtest.h>
#include <shlobj.h>

#include <string>
#include <vector>

#include "support/Expected.h"
#include "support/Processes.h"
#include "support/Registry.h"
#include "support/RegistrySnapshot.h"
#include "support/ServiceControl.h"
#include "support/TextFile.h"

// The MSI under the platform's own msiexec, silent (/qn) as a software distribution runs it:
// what an install, an uninstall and a failed install leave on the machine.

using namespace expect;
using namespace testsupport;

namespace
{
const DWORD kMsiexecTimeoutMs = 120000;
const char kOtherServiceName[] = "HostMsiTestDisplayNameOwner";
// The files of the package, below the program folder.
const char* const kInstalledFiles[] = {kExeName, "README.md", "docs\\ADMINISTRATION.md"};

bool IsWine()
{
    HMODULE hNtdll = GetModuleHandleA("ntdll.dll");
    return hNtdll != NULL && GetProcAddress(hNtdll, "wine_get_version") != NULL;
}

std::string ProgramFiles()
{
    char szPath[MAX_PATH] = "";
    EXPECT_EQ(S_OK, SHGetFolderPathA(NULL, CSIDL_PROGRAM_FILES, NULL, SHGFP_TYPE_CURRENT, szPath));
    return szPath;
}

std::string MakerFolder()
{
    return ProgramFiles() + "\\Orvanta";
}

std::string ProgramFolder()
{
    return MakerFolder() + "\\" + kModuleName;
}

std::string InstalledExe()
{
    return ProgramFolder() + "\\" + kExeName;
}

std::string PackagePath()
{
    return BinDir() + "\\" HOST_MSI_NAME;
}

bool Exists(const std::string& path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// msiexec's exit code; its verbose log is kept in the group's folder for a failing case.
DWORD Msiexec(const std::string& action, const char* file, int line)
{
    ::testing::ScopedTrace trace(file, line, "msiexec " + action);
    std::string log = BinDir() + "\\msiexec-" + action.substr(1) + ".log";
    ProcessResult result = RunProcess(
        "msiexec " + action + " \"" + PackagePath() + "\" /qn /l*v \"" + log + "\"", kMsiexecTimeoutMs);
    EXPECT_TRUE(result.bFinished);
    if (!result.bFinished)
        return static_cast<DWORD>(-1);
    if (result.dwExitCode != 0)
        printf("msiexec %s ended with %lu; its log is %s\n", action.c_str(), result.dwExitCode, log.c_str());
    return result.dwExitCode;
}
#define MSIEXEC(action) Msiexec(action, __FILE__, __LINE__)

// What registration leaves: the registry script's keys, the type library and the service entry.
std::string RegistrationSnapshot()
{
    return "[AppID]\n" + Snapshot(HKEY_CLASSES_ROOT, kAppIdKey) + "[exe AppID]\n" +
           Snapshot(HKEY_CLASSES_ROOT, kExeAppIdKey) + "[TypeLib]\n" + Snapshot(HKEY_CLASSES_ROOT, kTypeLibKey) +
           "[service]\n" + Snapshot(HKEY_LOCAL_MACHINE, kServiceKey);
}

// Nothing of the program is left: no file, no folder, no key, no service entry.
void ExpectNothingLeft(bool bTypeLibToo, const char* file, int line)
{
    ::testing::ScopedTrace trace(file, line, "nothing left");
    for (const char* pszFile : kInstalledFiles)
        EXPECT_FALSE(Exists(ProgramFolder() + "\\" + pszFile)) << pszFile;
    EXPECT_FALSE(Exists(ProgramFolder()));
    EXPECT_FALSE(Exists(MakerFolder()));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kAppIdKey));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kExeAppIdKey));
    if (bTypeLibToo)
    {
        EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kTypeLibKey));
    }
    EXPECT_FALSE(QueryConfig(kServiceName).bFound);
}
#define EXPECT_NOTHING_LEFT() ExpectNothingLeft(true, __FILE__, __LINE__)

class MsiPackage : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Exists(PackagePath())) << PackagePath();
        ASSERT_FALSE(Exists(ProgramFolder()));
    }
    void TearDown() override
    {
        DeleteServiceByName(kOtherServiceName);
        if (Exists(InstalledExe()))
            MSIEXEC("/x");
        UnregisterProduct();
    }
};

// The files land in the program folder, the exe the very one that was built, and the
// registration is exactly what the exe's own -Service leaves.
TEST_F(MsiPackage, InstallCopiesTheFilesAndRegistersAsTheServiceCommandDoes)
{
    ASSERT_EQ(0u, MSIEXEC("/i"));

    for (const char* pszFile : kInstalledFiles)
        EXPECT_TRUE(Exists(ProgramFolder() + "\\" + pszFile)) << pszFile;
    EXPECT_EQ(ReadFileText(ProductExe()), ReadFileText(InstalledExe()));

    ServiceConfig config = QueryConfig(kServiceName);
    ASSERT_TRUE(config.bFound);
    EXPECT_EQ("\"" + InstalledExe() + "\"", config.binaryPath);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS), config.dwServiceType);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_DEMAND_START), config.dwStartType);
    std::string text;
    EXPECT_TRUE(ReadString(HKEY_CLASSES_ROOT, kAppIdKey, "LocalService", &text));
    EXPECT_EQ(kModuleName, text);
    EXPECT_TRUE(ReadString(HKEY_CLASSES_ROOT, std::string(kTypeLibKey) + "\\1.0\\0\\win32", "", &text));
    EXPECT_EQ(InstalledExe(), text);

    std::string afterInstall = RegistrationSnapshot();
    std::string installed = "\"" + InstalledExe() + "\" ";
    ASSERT_EQ(0u, RunProcess(installed + "-UnregServer", kMsiexecTimeoutMs).dwExitCode);
    ASSERT_EQ(0u, RunProcess(installed + "-Service", kMsiexecTimeoutMs).dwExitCode);
    EXPECT_EQ(RegistrationSnapshot(), afterInstall);
}

// An uninstall removes the registration, the service entry and every file and folder, also
// for a service that was left running.
TEST_F(MsiPackage, UninstallLeavesNothingBehind)
{
    ASSERT_EQ(0u, MSIEXEC("/i"));
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), StartServiceWithArgs(kServiceName, {}));
    ASSERT_TRUE(WaitForServiceState(kServiceName, SERVICE_RUNNING, 60000));

    EXPECT_EQ(0u, MSIEXEC("/x"));

    EXPECT_NOTHING_LEFT();
}

// Another service owns the display name, so -Service fails with 1078: the install fails and
// rolls back the files and the registration; the other service stays as it was.
TEST_F(MsiPackage, FailedRegistrationFailsTheInstallAndRollsItBack)
{
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), CreateOtherService(kOtherServiceName, kServiceName));

    // Wine's msiexec reports a failed custom action as ERROR_FUNCTION_FAILED where Windows
    // reports ERROR_INSTALL_FAILURE.
    const DWORD dwExpected = IsWine() ? ERROR_FUNCTION_FAILED : ERROR_INSTALL_FAILURE;
    EXPECT_EQ(dwExpected, MSIEXEC("/i"));

    // Wine's rollback deletes the installed files before it runs the rollback action, and
    // Wine's UnRegisterTypeLib reads the library from the file it was registered from, so
    // there the type library's keys stay behind.
    ExpectNothingLeft(!IsWine(), __FILE__, __LINE__);
    EXPECT_EQ(kServiceName, QueryConfig(kOtherServiceName).displayName);
}
} // namespace
