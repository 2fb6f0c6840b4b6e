#include "MsiSupport.h"

#include <gtest/gtest.h>
#include <shlobj.h>

#include "support/Expected.h"
#include "support/Holders.h"
#include "support/Processes.h"
#include "support/Registry.h"
#include "support/ServiceControl.h"
#include "support/TextFile.h"

using namespace expect;
using namespace testsupport;

namespace msitest
{
namespace
{
const char kProductName[] = "TovrinGenerateSBInvSVC";
const char kUninstallKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
// Where the package remembers its folder.
const char kRememberedKey[] = "SOFTWARE\\Orvanta";
const DWORD kRemoveTimeoutMs = 300000;

std::string ProgramFiles()
{
    char szPath[MAX_PATH] = "";
    EXPECT_EQ(S_OK, SHGetFolderPathA(NULL, CSIDL_PROGRAM_FILES, NULL, SHGFP_TYPE_CURRENT, szPath));
    return szPath;
}

std::string ReadValue(HKEY hKey, const char* pszName)
{
    char szValue[1024] = "";
    // One byte is held back and the buffer starts zeroed, so a value stored without its terminator
    // still ends in one. Text over 1023 bytes fails the query and reads as empty, like a missing
    // value or one of another type.
    DWORD cbValue = sizeof(szValue) - 1;
    DWORD dwType = 0;
    if (RegQueryValueExA(hKey, pszName, NULL, &dwType, reinterpret_cast<BYTE*>(szValue), &cbValue) !=
            ERROR_SUCCESS ||
        dwType != REG_SZ)
        return "";
    return szValue;
}
} // namespace

const char* const kInstalledFiles[4] = {kExeName, "TovrinJobCheck.exe", "README.md", "docs\\ADMINISTRATION.md"};

bool IsWine()
{
    // Wine's ntdll exports this function and Windows' own does not. ntdll is loaded in every
    // process, so looking up its handle is enough.
    HMODULE hNtdll = GetModuleHandleA("ntdll.dll");
    return hNtdll != NULL && GetProcAddress(hNtdll, "wine_get_version") != NULL;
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

bool Exists(const std::string& path)
{
    // True for a folder as well as a file; ExpectNothingLeft asks about both.
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string PackagePath(const std::string& name)
{
    return BinDir() + "\\" + name;
}

std::string TestPackagePath(const std::string& name)
{
    const std::string bin = BinDir();
    return bin.substr(0, bin.find_last_of("\\/")) + "\\" HOST_TEST_PACKAGES_FOLDER "\\" + name;
}

std::vector<std::string> PackageLogLines(const std::string& log)
{
    // The log is complete once msiexec has ended: every line has its line end.
    std::vector<std::string> lines;
    for (const std::string& line : SplitLines(log))
    {
        if (line.find("TovrinGenerateSBInvSVC: ") != std::string::npos ||
            line.find("Return value 3") != std::string::npos)
            lines.push_back(line);
    }
    return lines;
}

MsiexecRun Msiexec(const std::string& arguments, DWORD dwTimeoutMs)
{
    MsiexecRun run;
    const std::string log = TempFilePath("msi");
    ProcessResult result =
        RunProcess("msiexec " + arguments + " /qn /l*v \"" + log + "\"", dwTimeoutMs);
    // Read before the timeout check, so a run that did not finish still returns what was logged so
    // far, with its exit code left at -1.
    run.log = ReadFileText(log);
    DeleteFileA(log.c_str());
    if (!result.bFinished)
        return run;
    run.dwExitCode = result.dwExitCode;
    if (run.dwExitCode != 0)
    {
        printf("msiexec %s ended with %lu:\n", arguments.c_str(), run.dwExitCode);
        for (const std::string& line : PackageLogLines(run.log))
            printf("  %s\n", line.c_str());
    }
    return run;
}

std::vector<UninstallEntry> UninstallEntries()
{
    std::vector<UninstallEntry> entries;
    // A 32-bit package's entry is in the native view on Windows and in the 32-bit one under Wine.
    for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY})
    {
        CRegKeyHandle uninstall;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kUninstallKey, 0, KEY_READ | view, uninstall.Put()) != ERROR_SUCCESS)
            continue;
        char szName[256];
        for (DWORD i = 0;; ++i)
        {
            // RegEnumKeyExA overwrites the size with the length of the name, so it is set again
            // for each key.
            DWORD cchName = sizeof(szName);
            if (RegEnumKeyExA(uninstall.Get(), i, szName, &cchName, NULL, NULL, NULL, NULL) != ERROR_SUCCESS)
                break;
            CRegKeyHandle product;
            if (RegOpenKeyExA(uninstall.Get(), szName, 0, KEY_READ | view, product.Put()) != ERROR_SUCCESS ||
                ReadValue(product.Get(), "DisplayName") != kProductName)
                continue;
            // Both views can show the same key, as on 32-bit Windows, which has just one. The
            // entry from the 64-bit view, read first, is kept.
            bool bSeen = false;
            for (const UninstallEntry& entry : entries)
                bSeen = bSeen || entry.key == szName;
            if (!bSeen)
                entries.push_back(
                    {szName, ReadValue(product.Get(), "DisplayVersion"), ReadValue(product.Get(), "InstallLocation")});
        }
    }
    return entries;
}

void ExpectNothingLeft(const char* pszFile, int nLine, bool bTypeLibToo)
{
    ::testing::ScopedTrace trace(pszFile, nLine, "nothing left");
    for (const char* pszFile : kInstalledFiles)
        EXPECT_FALSE(Exists(ProgramFolder() + "\\" + pszFile)) << pszFile;
    // A folder that still holds something cannot have been removed, so these two checks also catch
    // files that kInstalledFiles does not name.
    EXPECT_FALSE(Exists(ProgramFolder()));
    EXPECT_FALSE(Exists(MakerFolder()));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kAppIdKey));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kExeAppIdKey));
    if (bTypeLibToo)
    {
        EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kTypeLibKey));
    }
    EXPECT_FALSE(QueryConfig(kServiceName).bFound);
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kSettingsRootKey)) << "the Interval setting's key";
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kRememberedKey)) << "the remembered folder";
    EXPECT_TRUE(UninstallEntries().empty());
}

void RemoveInstalledProducts()
{
    // The list is complete before the first removal, so keys deleted by msiexec cannot shift the
    // enumeration. A failed removal does not keep the next one from being tried.
    for (const UninstallEntry& entry : UninstallEntries())
        Msiexec("/x " + entry.key, kRemoveTimeoutMs);
}
} // namespace msitest
