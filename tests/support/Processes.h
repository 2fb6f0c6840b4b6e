#pragma once
#include <windows.h>

#include <string>
#include <vector>

// Where the programs under test are, and running one to its end with its output captured.

namespace testsupport
{
// An environment variable's value; empty when it is not set.
std::string EnvText(const char* pszName);

// The folder of the product and the demo component: TEST_BIN_DIR (see in-prefix.sh), else
// the folder of the running program.
std::string BinDir();
std::string ProductExe();
std::string DemoDll();
// The product's command line: its path quoted, then the arguments.
std::string ProductCommand(const std::string& arguments);

struct ProcessResult
{
    bool bFinished = false; // false: still running at the limit, then killed
    DWORD dwExitCode = 0;
    std::string stdOut;
    std::string stdErr;
};

// Runs a command line with standard output and standard error captured, waiting at most
// dwTimeoutMs. extraEnv holds "NAME=value" entries added to (or replacing in) the
// environment; pszDesktop, when given, is the "station\desktop" the program starts in.
ProcessResult RunProcess(const std::string& commandLine, DWORD dwTimeoutMs,
                         const std::vector<std::string>& extraEnv = {}, const char* pszDesktop = nullptr);
// How long a command of the product (a registration, a start that ends at once) may take
// before a test gives up on it.
const DWORD kCommandTimeoutMs = 60000;

// The product with arguments, e.g. RunProduct("-RegServer").
ProcessResult RunProduct(const std::string& arguments, DWORD dwTimeoutMs = kCommandTimeoutMs,
                         const std::vector<std::string>& extraEnv = {});
} // namespace testsupport
