#pragma once
#include <windows.h>

#include <string>
#include <vector>

#include "support/TestSupport.h"

// What the registration groups read back after a command: the keys the registry script and
// the type library registration leave, and the service entry as the control manager keeps it.

namespace regchecks
{
extern const char kAppIdsKey[];       // HKEY_CLASSES_ROOT\AppID
extern const char kExeAppIdKey[];     // the key named after the executable's file name
extern const char kTypeLibKey[];      // HKEY_CLASSES_ROOT\TypeLib\{LIBID}
extern const char kServiceKey[];      // the service entry below HKLM\...\Services
extern const char kSettingsRootKey[]; // HKLM\...\Services\TovrinGenerateSBInvSVC (holds Parameters)
extern const char kAppIdText[];
extern const char kTypeLibHelpString[];

// Names in the order the registry enumerates them; the default value is "".
std::vector<std::string> ValueNames(HKEY hRoot, const std::string& path);
std::vector<std::string> SubkeyNames(HKEY hRoot, const std::string& path);
// The same names, sorted, so that a comparison does not depend on the enumeration order.
std::vector<std::string> Sorted(std::vector<std::string> names);

// Every key and value below path as text, one line each, for comparing two states. The
// dependency list keeps its first name only: Wine stores garbage after it.
std::string Snapshot(HKEY hRoot, const std::string& path);

// A text value exactly as stored: its type and its bytes, terminator included.
struct RawValue
{
    bool bPresent = false;
    DWORD dwType = 0;
    std::string data;
};
RawValue ReadRaw(HKEY hRoot, const std::string& path, const std::string& name);
// The bytes a REG_SZ value has when its terminator is counted, as the product writes them.
std::string WithTerminator(const std::string& text);

// The service's configuration as QueryServiceConfigA reports it.
struct ServiceConfig
{
    bool bFound = false;
    DWORD dwServiceType = 0;
    DWORD dwStartType = 0;
    DWORD dwErrorControl = 0;
    std::string binaryPath;
    std::string loadOrderGroup;
    std::string startName;
    std::string displayName;
};
ServiceConfig QueryConfig(const std::string& serviceName);

// Creates a plain service entry that another program owns; the error code, 0 on success.
DWORD CreateOtherService(const std::string& name, const std::string& displayName);
DWORD DeleteServiceByName(const std::string& name);

// What the group's Wine trace log holds from byte offset nFrom on; TraceLogSize() marks a point.
size_t TraceLogSize();
std::string TraceLogSince(size_t nFrom);

// Runs a command line with its MessageBoxA calls traced. Wine writes a child's trace to the
// unix stderr it inherited, the group's trace log, not to the pipe the child was given, so the
// calls are read from the log. bTraced tells that the relay trace was on at all.
struct TracedRun
{
    testsupport::ProcessResult result;
    bool bTraced = false;
    std::vector<testsupport::MessageBoxCall> boxes;
};
TracedRun RunWithBoxes(const std::string& commandLine, DWORD dwTimeoutMs);
// The same, in the given desktop ("station\\desktop"), without capturing the output.
TracedRun RunWithBoxesOnDesktop(const std::string& commandLine, const std::string& desktop, DWORD dwTimeoutMs);

// A window station of its own with a desktop "Default", closed again in the destructor. It
// is not the visible one, so no user could answer a box shown there.
class HiddenWindowStation
{
public:
    explicit HiddenWindowStation(const char* pszName);
    ~HiddenWindowStation();
    bool Made() const { return m_hDesktop != NULL; }
    // The station's UOI_FLAGS as a program started in it sees them.
    DWORD Flags() const;
    std::string Desktop() const { return m_name + "\\Default"; }

    HiddenWindowStation(const HiddenWindowStation&) = delete;
    HiddenWindowStation& operator=(const HiddenWindowStation&) = delete;

private:
    std::string m_name;
    HWINSTA m_hStation = NULL;
    HDESK m_hDesktop = NULL;
};

// The product, quoted, with arguments.
std::string ProductCommand(const std::string& arguments);

// Copies the product into a folder of its own below the prefix's temp folder (made with any
// missing parents; names may be longer than MAX_PATH) and removes it again. Wide paths
// without the \\?\ prefix.
class ProductCopy
{
public:
    ProductCopy() = default;
    ~ProductCopy();
    // relativeDir is below the temp folder; returns false with the error in *pdwError.
    bool Make(const std::wstring& relativeDir, DWORD* pdwError);
    std::wstring ExePathW() const { return m_dir + L"\\TovrinGenerateSBInvSVC.EXE"; }
    std::string ExePath() const;
    std::string Dir() const;

    ProductCopy(const ProductCopy&) = delete;
    ProductCopy& operator=(const ProductCopy&) = delete;

private:
    std::wstring m_root; // first folder made, removed with all below it
    std::wstring m_dir;
};

std::string Narrow(const std::wstring& text);
} // namespace regchecks
