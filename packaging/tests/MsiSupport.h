#pragma once
#include <windows.h>

#include <string>
#include <vector>

// What the package tests share: where the package puts things, msiexec run silently with a
// verbose log, and what the machine holds of the product afterwards.

namespace msitest
{
bool IsWine();
std::string MakerFolder();
std::string ProgramFolder();
std::string InstalledExe();
bool Exists(const std::string& path);
// The release package, of the build's bin folder, by file name.
std::string PackagePath(const std::string& name);
// A package of the test bed by file name: from its own folder beside the bin folder.
std::string TestPackagePath(const std::string& name);

// The files of the package, below the program folder.
extern const char* const kInstalledFiles[4];

struct MsiexecRun
{
    DWORD dwExitCode = static_cast<DWORD>(-1); // -1: did not end in time
    std::string log;                           // the verbose log's text
};
// msiexec with arguments (an action and its package, properties), /qn and a verbose log in
// the prefix's temp folder. A run that ends with another code than 0 prints the package's own
// log lines and the failed actions.
MsiexecRun Msiexec(const std::string& arguments, DWORD dwTimeoutMs);
// The lines of a log that the package's custom actions wrote, and the actions that failed.
std::vector<std::string> PackageLogLines(const std::string& log);

// A product under HKLM\...\Uninstall (either registry view) named as the package names it.
struct UninstallEntry
{
    std::string key;
    std::string version;
    std::string location;
};
std::vector<UninstallEntry> UninstallEntries();

// Nothing of the program is left: no file, no folder, no key, no service entry, no setting.
void ExpectNothingLeft(const char* pszFile, int nLine, bool bTypeLibToo = true);
#define EXPECT_NOTHING_LEFT() ::msitest::ExpectNothingLeft(__FILE__, __LINE__)

// Removes whatever of the product a test left installed, by product code.
void RemoveInstalledProducts();
} // namespace msitest
