/*
 * Checks DemoJob.dll from outside, through its exports, IDispatch, its registry settings and the
 * log it writes. A global environment copies and loads the DLL once and fills g_module, which the
 * tests then share. The DemoJobRegistration tests call the register and unregister exports
 * directly, while the DemoJobTest fixture gives each test an apartment, a registration and a log
 * named after the test. A typical fixture test creates the job, changes settings, calls Run
 * through CallRun and takes the log apart with SplitStamp and ParseRunBody. Registry keys are
 * shared by the whole machine, so two runs at once would disturb each other.
 */
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "DemoJobSettings.h"
#include "support/DemoJobRegistration.h"
#include "support/Processes.h"
#include "support/Registry.h"
#include "support/TextFile.h"

// The component as the service meets it: registered, created through its ProgID and called
// through IDispatch. The tests load a copy from a folder of its own, so that "the folder of
// the DLL" cannot be confused with the folder of the program that loads it.

namespace
{
// These four paths are relative to HKEY_CLASSES_ROOT. The compiler joins the adjacent literals, so
// the keys follow the ProgID and class id of the shared header.
const char kProgIdKey[] = DEMO_JOB_PROGID;
const char kClassKey[] = "CLSID\\" DEMO_JOB_CLSID_TEXT;
const char kProgIdClsidKey[] = DEMO_JOB_PROGID "\\CLSID";
const char kInprocKey[] = "CLSID\\" DEMO_JOB_CLSID_TEXT "\\InprocServer32";
// Upper bound for waits on worker threads: a Run that hangs fails the test after a minute instead
// of blocking the whole run.
const DWORD kThreadWaitMs = 60000;

// The calling convention is part of the type: on 32-bit Windows STDAPICALLTYPE is __stdcall, where
// the callee pops its arguments, and a call through a plain function pointer would unbalance the
// stack.
typedef HRESULT(STDAPICALLTYPE* DllFunction)();
typedef HRESULT(STDAPICALLTYPE* GetClassObjectFunction)(REFCLSID, REFIID, void**);

// The loaded copy of the DLL, shared by all tests; removed with its folder at the end.
struct DemoModule
{
    std::string folder;
    std::string path;
    // This handle and the pointers below stay null until SetUp has filled them; TearDown relies on
    // that to clean up after a SetUp that stopped halfway.
    HMODULE hModule = NULL;
    DllFunction pfnRegister = nullptr;
    DllFunction pfnUnregister = nullptr;
    DllFunction pfnCanUnloadNow = nullptr;
    GetClassObjectFunction pfnGetClassObject = nullptr;
};
DemoModule g_module;

// GoogleTest runs SetUp once before the first test and TearDown once after the last. A failed
// ASSERT in SetUp keeps the tests from running, so they can use g_module without checking it.
class DemoModuleEnvironment : public testing::Environment
{
public:
    void SetUp() override
    {
        char szTemp[MAX_PATH];
        GetTempPathA(MAX_PATH, szTemp);
        // GetTempPathA ends its result with a backslash, so none is added here. The process id
        // keeps the folder apart from that of another test process running at the same time.
        g_module.folder = std::string(szTemp) + "demo-job-copy-" + std::to_string(GetCurrentProcessId());
        CreateDirectoryA(g_module.folder.c_str(), NULL);
        g_module.path = g_module.folder + "\\DemoJob.dll";
        // FALSE lets the copy overwrite a file left behind by an earlier run that had the same
        // process id.
        ASSERT_TRUE(CopyFileA(testsupport::DemoDll().c_str(), g_module.path.c_str(), FALSE))
            << testsupport::DemoDll() << ": " << GetLastError();
        g_module.hModule = LoadLibraryA(g_module.path.c_str());
        ASSERT_NE(g_module.hModule, (HMODULE)NULL) << GetLastError();
        // GetProcAddress matches the exact export name. A 32-bit __stdcall function exported under
        // its decorated name would give NULL here and be caught by the assertion below.
        g_module.pfnRegister = reinterpret_cast<DllFunction>(GetProcAddress(g_module.hModule, "DllRegisterServer"));
        g_module.pfnUnregister =
            reinterpret_cast<DllFunction>(GetProcAddress(g_module.hModule, "DllUnregisterServer"));
        g_module.pfnCanUnloadNow = reinterpret_cast<DllFunction>(GetProcAddress(g_module.hModule, "DllCanUnloadNow"));
        // Through void*: the export's real type is not the generic FARPROC.
        g_module.pfnGetClassObject = reinterpret_cast<GetClassObjectFunction>(
            reinterpret_cast<void*>(GetProcAddress(g_module.hModule, "DllGetClassObject")));
        ASSERT_TRUE(g_module.pfnRegister && g_module.pfnUnregister && g_module.pfnCanUnloadNow &&
                    g_module.pfnGetClassObject)
            << "the four exports must carry undecorated names";
    }

    void TearDown() override
    {
        // Must come before FreeLibrary, because the pointer leads into the DLL's code.
        if (g_module.pfnUnregister != nullptr)
            g_module.pfnUnregister();
        testsupport::DeleteTree(HKEY_LOCAL_MACHINE, DEMO_JOB_SETTINGS_KEY);
        if (g_module.hModule != NULL)
            FreeLibrary(g_module.hModule);
        // Windows refuses to delete a DLL that is still mapped, and RemoveDirectoryA takes only an
        // empty folder, hence the order: unload, delete the files, remove the folder.
        DeleteFileA((g_module.folder + "\\" DEMO_JOB_DEFAULT_LOG_NAME).c_str());
        DeleteFileA(g_module.path.c_str());
        RemoveDirectoryA(g_module.folder.c_str());
    }
};
// Registered during static initialisation, so it is in place before main can start the tests.
// GoogleTest takes ownership of the object and deletes it.
testing::Environment* const g_environment = testing::AddGlobalTestEnvironment(new DemoModuleEnvironment);

// nullptr removes the variable.
void SetAllowRegister(const char* pszValue)
{
    // Changes the environment of this process, which the loaded DLL shares; the value therefore
    // stays for later tests until it is removed.
    SetEnvironmentVariableA(DEMO_JOB_ALLOW_REGISTER_ENV, pszValue);
}

// The lines of a log, each of which must end in CR LF; when one ends otherwise, or the last is
// unfinished, a marker line comes last, so that the lines fail any comparison.
std::vector<std::string> LogFileLines(const std::string& path)
{
    // The line ends are checked by putting the text together again. If "a\r\nb" is split into a
    // and b, the rejoined text is "a\r\nb\r\n", which differs from the file, so the marker is
    // added.
    const std::string text = testsupport::ReadFileText(path);
    std::vector<std::string> lines = testsupport::SplitLines(text);
    std::string rejoined;
    for (const std::string& line : lines)
        rejoined += line + "\r\n";
    if (rejoined != text)
        lines.push_back("<not every line ends in CR LF>");
    return lines;
}

// Lines look like "YYYY-MM-DD hh:mm:ss.mmm <body>". Returns the body and the time, or a
// marker body when the stamp is malformed.
std::string SplitStamp(const std::string& line, SYSTEMTIME* pst = nullptr)
{
    // In the mask a d stands for any digit and every other character for itself. It is 24
    // characters long with its final space, so the body starts at offset 24.
    const std::string mask = "dddd-dd-dd dd:dd:dd.ddd ";
    if (line.size() < mask.size())
        return "<bad stamp>" + line;
    for (size_t i = 0; i < mask.size(); ++i)
    {
        bool bDigit = line[i] >= '0' && line[i] <= '9';
        // The mask picks the test: under a d the character must be a digit, elsewhere it must
        // equal the mask. Only the shape is checked, so month 99 would pass.
        if (mask[i] == 'd' ? !bDigit : line[i] != mask[i])
            return "<bad stamp>" + line;
    }
    if (pst != nullptr)
    {
        // The offsets follow the mask: year at 0, month at 5, day at 8, hour at 11, minute at 14,
        // second at 17, milliseconds at 20. wDayOfWeek stays 0, which SystemTimeToFileTime
        // ignores.
        SYSTEMTIME st = {};
        st.wYear = static_cast<WORD>(atoi(line.substr(0, 4).c_str()));
        st.wMonth = static_cast<WORD>(atoi(line.substr(5, 2).c_str()));
        st.wDay = static_cast<WORD>(atoi(line.substr(8, 2).c_str()));
        st.wHour = static_cast<WORD>(atoi(line.substr(11, 2).c_str()));
        st.wMinute = static_cast<WORD>(atoi(line.substr(14, 2).c_str()));
        st.wSecond = static_cast<WORD>(atoi(line.substr(17, 2).c_str()));
        st.wMilliseconds = static_cast<WORD>(atoi(line.substr(20, 3).c_str()));
        *pst = st;
    }
    return line.substr(mask.size());
}

// Turns a time into one count of 100 ns units, so that two times compare with a plain <=. No time
// zone is applied, so both sides must be local time. A date that cannot be converted gives 0.
ULONGLONG FileTimeOf(const SYSTEMTIME& st)
{
    FILETIME ft = {};
    SystemTimeToFileTime(&st, &ft);
    return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// Splits `Run("<arg>") took <n> ms, returned 0x<hex>`; false when the body has another shape.
bool ParseRunBody(const std::string& body, std::string* pArgument, DWORD* pdwTookMs, std::string* pResult)
{
    const std::string opening = "Run(\"";
    const std::string took = "\") took ";
    const std::string returned = " ms, returned ";
    if (body.compare(0, opening.size(), opening) != 0)
        return false;
    // Both markers are searched from the end, because the logged argument is free text and may
    // contain them itself. In Run("GenerateSBI") took 0 ms, returned 0x00000000 posTook is 16 and
    // posReturned is 25, which leaves 25 - 16 - 8 = 1 character for the time.
    size_t posTook = body.rfind(took);
    size_t posReturned = body.rfind(returned);
    if (posTook == std::string::npos || posReturned == std::string::npos || posReturned < posTook)
        return false;
    // If the two markers shared their space, as in `") took ms, returned `, the length would wrap
    // below zero and substr would take the rest of the body; the digit check then refuses it.
    std::string ms = body.substr(posTook + took.size(), posReturned - posTook - took.size());
    // The test for empty is needed, since find_first_not_of finds nothing wrong with an empty
    // string.
    if (ms.empty() || ms.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *pArgument = body.substr(opening.size(), posTook - opening.size());
    *pdwTookMs = static_cast<DWORD>(strtoul(ms.c_str(), NULL, 10));
    *pResult = body.substr(posReturned + returned.size());
    // The result must be 0x and eight capital hex digits, 10 characters in all. The outputs are
    // already written by now, so a caller may use them only when this returns true.
    return pResult->size() == 10 && pResult->compare(0, 2, "0x") == 0 &&
           pResult->find_first_not_of("0123456789ABCDEF", 2) == std::string::npos;
}

// Owns one interface pointer.
template <class T> class Ref
{
public:
    // Starts empty. A pointer stored through Put arrives with its reference already counted, as
    // COM out parameters do, so this class calls Release but never AddRef.
    Ref() = default;
    ~Ref() { Reset(); }
    T* Get() const { return m_p; }
    T* operator->() const { return m_p; }
    // For out parameters. The old pointer is released first, since the callee overwrites the slot
    // and its reference would be lost.
    T** Put()
    {
        Reset();
        return &m_p;
    }
    // Clearing the pointer makes a second Reset, or the destructor after a Reset, do nothing.
    void Reset()
    {
        if (m_p != nullptr)
            m_p->Release();
        m_p = nullptr;
    }

    // A copy would hold the same pointer without a reference of its own, and the two destructors
    // would release it twice.
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;

private:
    T* m_p = nullptr;
};

// Creates the job object the way the service does: ProgID, then class id, then IDispatch.
HRESULT CreateJob(Ref<IDispatch>& job)
{
    CLSID clsid;
    // The empty wide literal in front turns the narrow ProgID macro into a wide string when the
    // two are joined.
    HRESULT hr = CLSIDFromProgID(L"" DEMO_JOB_PROGID, &clsid);
    if (FAILED(hr))
        return hr;
    // The calling thread must have initialised COM. Put drops whatever job held before, even when
    // the creation then fails.
    return CoCreateInstance(clsid, NULL, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(job.Put()));
}

// The output is preset to 12345, which is neither Run's id 1 nor DISPID_UNKNOWN (-1), so a test
// that finds one of those knows that GetIDsOfNames wrote it, on failure too.
HRESULT LookUp(IDispatch* pJob, const WCHAR* pszName, DISPID* pDispid)
{
    LPOLESTR pszNames[1] = {const_cast<LPOLESTR>(pszName)};
    *pDispid = 12345;
    return pJob->GetIDsOfNames(IID_NULL, pszNames, 1, LOCALE_USER_DEFAULT, pDispid);
}

// Calls with one BSTR argument and no place for a result or exception details. The dispid can be
// replaced to reach members that the object does not have.
HRESULT CallRun(IDispatch* pJob, const WCHAR* pszArgument, DISPID dispid = DEMO_JOB_DISPID_RUN)
{
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_BSTR;
    // The caller keeps ownership of an argument passed to Invoke, so the string is freed here by
    // VariantClear, whatever the call returned.
    arg.bstrVal = SysAllocString(pszArgument);
    DISPPARAMS params = {&arg, NULL, 1, 0};
    HRESULT hr = pJob->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, NULL, NULL, NULL);
    VariantClear(&arg);
    return hr;
}

// A missing key or value yields a text that is no class id or path, so the comparison fails and
// its message shows why.
std::string ClassesDefault(const std::string& path)
{
    std::string text;
    if (!testsupport::ReadString(HKEY_CLASSES_ROOT, path, "", &text))
        return "<missing>";
    return text;
}

// Registered, created through COM, writing to a log of the test's own.
class DemoJobTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // SUCCEEDED also accepts S_FALSE, returned when the thread was initialised before; that
        // call too needs its CoUninitialize. The component registers as Apartment, so in this kind
        // of apartment its objects are called directly, without a proxy.
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(NULL, COINIT_APARTMENTTHREADED)));
        // With the test's name in the path, no test finds lines written by another.
        m_log = g_module.folder + "\\" + testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
        DeleteFileA(m_log.c_str());
        m_registration.reset(new testsupport::DemoJobRegistration(m_log, g_module.path));
        ASSERT_EQ(m_registration->Result(), S_OK);
    }

    void TearDown() override
    {
        // TearDown runs even when an ASSERT in SetUp failed, so the registration may not exist
        // yet.
        if (m_registration)
        {
            EXPECT_EQ(m_registration->Unregister(), S_OK);
            m_registration.reset();
        }
        DeleteFileA(m_log.c_str());
        // The Ref objects of a test body are gone by now, so their last Release comes before COM
        // is shut down on this thread.
        CoUninitialize();
    }

    // Writes a setting that the component picks up at its next call; an existing job need not be
    // created again.
    static void SetDword(const char* pszName, DWORD dwValue)
    {
        testsupport::DemoJobRegistration::SetDword(pszName, dwValue);
    }
    static void SetText(const char* pszName, const std::string& text)
    {
        testsupport::DemoJobRegistration::SetText(pszName, text);
    }

    std::vector<std::string> LogLines() const { return LogFileLines(m_log); }

    // The bodies of the log's lines, stamps checked and taken off.
    std::vector<std::string> LogBodies() const
    {
        // Keeps the file's order, so a test can compare the whole log with an expected list at
        // once.
        std::vector<std::string> bodies;
        for (const std::string& line : LogLines())
            bodies.push_back(SplitStamp(line));
        return bodies;
    }

    std::string m_log;
    std::unique_ptr<testsupport::DemoJobRegistration> m_registration;
};

TEST(DemoJobRegistration, RefusesUnlessTheEnvironmentAllowsIt)
{
    // Clears both keys first; a registration left by an earlier run would otherwise look as if the
    // refused call had written it.
    testsupport::DeleteTree(HKEY_CLASSES_ROOT, kProgIdKey);
    testsupport::DeleteTree(HKEY_CLASSES_ROOT, kClassKey);
    const struct
    {
        // Near misses of the one accepted value: "11" would pass a comparison of the first
        // character only, and " 1" one that skips blanks or converts to a number.
        const char* pszValue; // nullptr: not set
    } cases[] = {{nullptr}, {""}, {"0"}, {"yes"}, {"11"}, {" 1"}, {"true"}};
    for (const auto& c : cases)
    {
        // The null case needs its own text, since building a std::string from a null pointer is
        // undefined.
        SCOPED_TRACE(c.pszValue != nullptr ? std::string("value \"") + c.pszValue + "\"" : "not set");
        SetAllowRegister(c.pszValue);
        EXPECT_EQ(g_module.pfnRegister(), E_ACCESSDENIED);
        EXPECT_FALSE(testsupport::KeyExists(HKEY_CLASSES_ROOT, kProgIdKey));
        EXPECT_FALSE(testsupport::KeyExists(HKEY_CLASSES_ROOT, kClassKey));
    }
    // The variable belongs to the process, so it is removed to keep permission from reaching later
    // tests.
    SetAllowRegister(nullptr);
}

TEST(DemoJobRegistration, WritesTheClassAndRemovesExactlyThat)
{
    SetAllowRegister("1");
    ASSERT_EQ(g_module.pfnRegister(), S_OK);

    EXPECT_EQ(ClassesDefault(kProgIdClsidKey), DEMO_JOB_CLSID_TEXT);
    std::string server = ClassesDefault(kInprocKey);
    // Windows paths ignore case, so a registered path that differs only in case still names the
    // loaded copy.
    EXPECT_EQ(CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, server.c_str(), -1, g_module.path.c_str(), -1),
              CSTR_EQUAL)
        << server << " is not the loaded copy " << g_module.path;
    std::string model;
    EXPECT_TRUE(testsupport::ReadString(HKEY_CLASSES_ROOT, kInprocKey, "ThreadingModel", &model));
    EXPECT_EQ(model, "Apartment");

    // The class id that COM finds for the ProgID is the one the shared header names.
    CLSID clsid;
    ASSERT_EQ(CLSIDFromProgID(L"" DEMO_JOB_PROGID, &clsid), S_OK);
    // StringFromCLSID allocates the text and the caller frees it with CoTaskMemFree. A class id in
    // braces has 38 characters, so with its terminator it fits into szClsid.
    LPOLESTR pszClsid = NULL;
    ASSERT_EQ(StringFromCLSID(clsid, &pszClsid), S_OK);
    char szClsid[64];
    WideCharToMultiByte(CP_ACP, 0, pszClsid, -1, szClsid, sizeof(szClsid), NULL, NULL);
    CoTaskMemFree(pszClsid);
    EXPECT_STREQ(szClsid, DEMO_JOB_CLSID_TEXT);

    // Registering twice is harmless; unregistering twice too.
    EXPECT_EQ(g_module.pfnRegister(), S_OK);
    EXPECT_EQ(g_module.pfnUnregister(), S_OK);
    EXPECT_FALSE(testsupport::KeyExists(HKEY_CLASSES_ROOT, kProgIdKey));
    EXPECT_FALSE(testsupport::KeyExists(HKEY_CLASSES_ROOT, kClassKey));
    EXPECT_TRUE(testsupport::KeyExists(HKEY_CLASSES_ROOT, "CLSID")) << "removed more than its own class";
    EXPECT_EQ(g_module.pfnUnregister(), S_OK);
    SetAllowRegister(nullptr);
}

// Where the product's own component holds the ProgID, the demo neither takes it over nor
// removes it.
TEST(DemoJobRegistration, LeavesAnotherClassesProgIdAlone)
{
    // Any class id other than the demo's will do; it only has to be found unchanged at the end.
    const std::string foreign = "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";
    testsupport::WriteString(HKEY_CLASSES_ROOT, kProgIdClsidKey, "", foreign);
    SetAllowRegister("1");

    EXPECT_TRUE(FAILED(g_module.pfnRegister()));
    // The refusal must leave nothing half done: the ProgID has to be checked before the class key
    // is written, or the key has to be taken back.
    EXPECT_FALSE(testsupport::KeyExists(HKEY_CLASSES_ROOT, kClassKey));
    // Finding nothing of its own to remove counts as success, and the next check shows that the
    // foreign entry survived.
    EXPECT_EQ(g_module.pfnUnregister(), S_OK);
    EXPECT_EQ(ClassesDefault(kProgIdClsidKey), foreign);

    // The unregister export leaves this entry alone by design, so the test must remove it, or the
    // fixture tests would meet a foreign ProgID.
    testsupport::DeleteTree(HKEY_CLASSES_ROOT, kProgIdKey);
    SetAllowRegister(nullptr);
}

TEST_F(DemoJobTest, FindsRunInAnyCaseAndNothingElse)
{
    Ref<IDispatch> job;
    ASSERT_EQ(CreateJob(job), S_OK);
    // Starts at 99, so that the 0 expected below must have been written by the call.
    UINT cTypeInfo = 99;
    EXPECT_EQ(job->GetTypeInfoCount(&cTypeInfo), S_OK);
    EXPECT_EQ(cTypeInfo, 0u);

    // "Runs" and "Ru" are one character longer and shorter than the real name, which catches a
    // comparison that stops at the shorter of the two.
    const struct
    {
        const WCHAR* pszName;
        HRESULT hr;
        DISPID dispid;
    } cases[] = {
        {L"Run", S_OK, DEMO_JOB_DISPID_RUN},          {L"run", S_OK, DEMO_JOB_DISPID_RUN},
        {L"RUN", S_OK, DEMO_JOB_DISPID_RUN},          {L"rUn", S_OK, DEMO_JOB_DISPID_RUN},
        {L"Runs", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN}, {L"Ru", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN},
        {L"", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN},     {L"GenerateSBI", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN},
    };
    for (const auto& c : cases)
    {
        // The names are wide strings, which do not print as text in a narrow message, so the trace
        // gives the case's index, the distance of c from the array's start.
        SCOPED_TRACE(testing::Message() << "name #" << (&c - cases));
        DISPID dispid = 0;
        EXPECT_EQ(LookUp(job.Get(), c.pszName, &dispid), c.hr);
        EXPECT_EQ(dispid, c.dispid);
    }
    EXPECT_TRUE(LogLines().empty()) << "looking names up is not a call";
}

TEST_F(DemoJobTest, RunAppendsOneLineAtLocalTime)
{
    Ref<IDispatch> job;
    ASSERT_EQ(CreateJob(job), S_OK);
    // The times before and after the call bracket the one in the log. Equal times are allowed,
    // since the whole call may fit into one millisecond.
    SYSTEMTIME stBefore, stAfter, stLine;
    GetLocalTime(&stBefore);
    EXPECT_EQ(CallRun(job.Get(), L"GenerateSBI"), S_OK);
    GetLocalTime(&stAfter);

    std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 1u);
    std::string body = SplitStamp(lines[0], &stLine);
    std::string argument, result;
    DWORD dwTookMs = 0;
    ASSERT_TRUE(ParseRunBody(body, &argument, &dwTookMs, &result)) << lines[0];
    EXPECT_EQ(argument, "GenerateSBI");
    EXPECT_EQ(result, "0x00000000");
    EXPECT_LE(FileTimeOf(stBefore), FileTimeOf(stLine)) << lines[0];
    EXPECT_LE(FileTimeOf(stLine), FileTimeOf(stAfter)) << lines[0];

    // A second call on the same object must add a line, not replace the first.
    EXPECT_EQ(CallRun(job.Get(), L"GenerateSBI"), S_OK);
    EXPECT_EQ(LogLines().size(), 2u);
}

TEST_F(DemoJobTest, ArgumentIsLoggedAsText)
{
    Ref<IDispatch> job;
    ASSERT_EQ(CreateJob(job), S_OK);
    // Owned by the test, not by the VARIANT that points to it, so it is freed after the loop.
    BSTR bstrByRef = SysAllocString(L"by reference");

    const struct
    {
        // The expected texts are UTF-8 bytes: U+00E9 becomes C3 A9 and U+20AC becomes E2 82 AC. A
        // null BSTR counts as an empty string, and the number 42 is converted to text.
        VARTYPE vt;
        const WCHAR* pszText; // for VT_BSTR; nullptr gives a null BSTR
        LONG lValue;          // for VT_I4
        const char* pszLogged;
    } cases[] = {
        {VT_BSTR, L"GenerateSBI", 0, "GenerateSBI"},
        {VT_BSTR, nullptr, 0, ""},
        {VT_BSTR, L"Faktur\u00e9 \u20ac", 0, "Faktur\xc3\xa9 \xe2\x82\xac"},
        {VT_I4, nullptr, 42, "42"},
        {VT_BSTR | VT_BYREF, nullptr, 0, "by reference"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.pszLogged);
        // Each case starts without a log, so the single line found afterwards is its own.
        DeleteFileA(m_log.c_str());
        VARIANT arg;
        VariantInit(&arg);
        arg.vt = c.vt;
        // vt decides which member of the union Invoke reads, so exactly the matching one is set.
        if (c.vt == VT_BSTR)
            arg.bstrVal = c.pszText != nullptr ? SysAllocString(c.pszText) : NULL;
        else if (c.vt == VT_I4)
            arg.lVal = c.lValue;
        else
            arg.pbstrVal = &bstrByRef;
        DISPPARAMS params = {&arg, NULL, 1, 0};
        EXPECT_EQ(job->Invoke(DEMO_JOB_DISPID_RUN, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, NULL,
                              NULL, NULL),
                  S_OK);
        // Only the plain BSTR was allocated for this case. The by-reference case borrows
        // bstrByRef, which must stay alive.
        if (c.vt == VT_BSTR)
            VariantClear(&arg);

        std::vector<std::string> bodies = LogBodies();
        ASSERT_EQ(bodies.size(), 1u);
        std::string argument, result;
        DWORD dwTookMs = 0;
        ASSERT_TRUE(ParseRunBody(bodies[0], &argument, &dwTookMs, &result)) << bodies[0];
        EXPECT_EQ(argument, c.pszLogged);
    }
    SysFreeString(bstrByRef);
}

TEST_F(DemoJobTest, CallsThatAreNotOneTextArgumentAreRefusedUnlogged)
{
    Ref<IDispatch> job;
    ASSERT_EQ(CreateJob(job), S_OK);
    // Both are valid arguments, so a refusal can only come from their number, the named id or the
    // flags.
    VARIANT args[2];
    for (VARIANT& v : args)
    {
        VariantInit(&v);
        v.vt = VT_BSTR;
        v.bstrVal = SysAllocString(L"GenerateSBI");
    }
    // An object pointer that is null offers nothing to convert to text. It holds no reference
    // either, so it is not cleared at the end.
    VARIANT unconvertible;
    VariantInit(&unconvertible);
    unconvertible.vt = VT_UNKNOWN;
    unconvertible.punkVal = NULL;
    DISPID named = 1;

    const struct
    {
        const char* pszCase;
        WORD wFlags;
        DISPPARAMS params;
        HRESULT hr;
    } cases[] = {
        {"no argument", DISPATCH_METHOD, {NULL, NULL, 0, 0}, DISP_E_BADPARAMCOUNT},
        {"two arguments", DISPATCH_METHOD, {args, NULL, 2, 0}, DISP_E_BADPARAMCOUNT},
        {"named argument", DISPATCH_METHOD, {args, &named, 1, 1}, DISP_E_NONAMEDARGS},
        {"not convertible to text", DISPATCH_METHOD, {&unconvertible, NULL, 1, 0}, DISP_E_TYPEMISMATCH},
        {"property get", DISPATCH_PROPERTYGET, {args, NULL, 1, 0}, DISP_E_MEMBERNOTFOUND},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.pszCase);
        DISPPARAMS params = c.params;
        EXPECT_EQ(job->Invoke(DEMO_JOB_DISPID_RUN, IID_NULL, LOCALE_USER_DEFAULT, c.wFlags, &params, NULL, NULL, NULL),
                  c.hr);
    }
    EXPECT_TRUE(LogLines().empty());
    // Cleared only after the loop, because the DISPPARAMS of several cases point to the same
    // array.
    for (VARIANT& v : args)
        VariantClear(&v);
}

TEST_F(DemoJobTest, OtherMembersAreLoggedAsUnexpected)
{
    Ref<IDispatch> job;
    ASSERT_EQ(CreateJob(job), S_OK);
    const struct
    {
        // DISPID is signed: DISPID_NEWENUM is -4 and DISPID_UNKNOWN is -1, and the log must show
        // them so rather than as large unsigned numbers.
        DISPID dispid;
        const char* pszBody;
    } cases[] = {
        {0, "Invoke(dispid 0) unexpected"},
        {2, "Invoke(dispid 2) unexpected"},
        {DISPID_NEWENUM, "Invoke(dispid -4) unexpected"},
        {DISPID_UNKNOWN, "Invoke(dispid -1) unexpected"},
    };
    // The log is not deleted between these cases, so the final comparison also proves the order
    // and that no call left an extra line.
    std::vector<std::string> expected;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.pszBody);
        EXPECT_EQ(CallRun(job.Get(), L"GenerateSBI", c.dispid), DISP_E_MEMBERNOTFOUND);
        expected.push_back(c.pszBody);
    }
    EXPECT_EQ(LogBodies(), expected);
}

// Settings are read at every call, so one object follows every change.
TEST_F(DemoJobTest, ResultSettingIsReturnedAndLogged)
{
    Ref<IDispatch> job;
    ASSERT_EQ(CreateJob(job), S_OK);
    const struct
    {
        // 1 is a success code other than S_OK and must come back unchanged. The values from
        // 0x80000000 up are negative as HRESULT, hence the cast below, yet are logged as eight
        // unsigned hex digits.
        DWORD dwResult;
        const char* pszLogged;
    } cases[] = {
        {1, "0x00000001"},
        {0x80004005, "0x80004005"},
        {0x8000FFFF, "0x8000FFFF"},
        {0, "0x00000000"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.pszLogged);
        DeleteFileA(m_log.c_str());
        SetDword(DEMO_JOB_RESULT, c.dwResult);
        EXPECT_EQ(CallRun(job.Get(), L"GenerateSBI"), static_cast<HRESULT>(c.dwResult));
        std::vector<std::string> bodies = LogBodies();
        ASSERT_EQ(bodies.size(), 1u);
        std::string argument, result;
        DWORD dwTookMs = 0;
        ASSERT_TRUE(ParseRunBody(bodies[0], &argument, &dwTookMs, &result)) << bodies[0];
        EXPECT_EQ(result, c.pszLogged);
    }
}

TEST_F(DemoJobTest, NoRunHidesRunWhileSet)
{
    Ref<IDispatch> job;
    ASSERT_EQ(CreateJob(job), S_OK);
    // Set after the creation, so the job has to read it at the call and not only when it is made.
    SetDword(DEMO_JOB_NO_RUN, 1);
    DISPID dispid = 0;
    EXPECT_EQ(LookUp(job.Get(), L"Run", &dispid), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(dispid, DISPID_UNKNOWN);
    // A caller may still hold the id 1 from an earlier lookup; this call takes that path.
    EXPECT_EQ(CallRun(job.Get(), L"GenerateSBI"), DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(LogBodies(), std::vector<std::string>{"Invoke(dispid 1) unexpected"});

    SetDword(DEMO_JOB_NO_RUN, 0);
    EXPECT_EQ(LookUp(job.Get(), L"Run", &dispid), S_OK);
    EXPECT_EQ(dispid, DEMO_JOB_DISPID_RUN);
    EXPECT_EQ(CallRun(job.Get(), L"GenerateSBI"), S_OK);
    // One line from the unexpected Invoke and one from the Run that worked; the lookups add none.
    EXPECT_EQ(LogLines().size(), 2u);
}

TEST_F(DemoJobTest, DelayMsHoldsRunBackAndIsInTheLine)
{
    const DWORD kDelayMs = 400;
    // Sleep and the tick count may each be a timer tick short.
    const DWORD kSlackMs = 20;
    Ref<IDispatch> job;
    ASSERT_EQ(CreateJob(job), S_OK);
    SetDword(DEMO_JOB_DELAY_MS, kDelayMs);
    ULONGLONG ullStart = GetTickCount64();
    EXPECT_EQ(CallRun(job.Get(), L"GenerateSBI"), S_OK);
    ULONGLONG ullElapsed = GetTickCount64() - ullStart;
    // The slack is added on the left because a subtraction of unsigned values could wrap. An
    // elapsed 385 ms passes with 405 >= 400, while 375 ms fails with 395.
    EXPECT_GE(ullElapsed + kSlackMs, kDelayMs);

    std::vector<std::string> bodies = LogBodies();
    ASSERT_EQ(bodies.size(), 1u);
    std::string argument, result;
    DWORD dwTookMs = 0;
    ASSERT_TRUE(ParseRunBody(bodies[0], &argument, &dwTookMs, &result)) << bodies[0];
    EXPECT_GE(dwTookMs + kSlackMs, kDelayMs) << bodies[0];
    // The time measured here encloses the component's own, so the logged one may exceed it by no
    // more than the slack.
    EXPECT_LE(dwTookMs, ullElapsed + kSlackMs) << bodies[0];
}

// A Run that pumps takes what was posted to the calling thread, WM_QUIT included, and drops
// it; one that only sleeps leaves the queue alone.
TEST_F(DemoJobTest, PumpMessagesTakesThePostedMessagesDuringTheDelay)
{
    // One ordinary message and the one that ends a message loop, since a pump could treat them
    // differently.
    const UINT kPosted[] = {WM_APP, WM_QUIT};
    Ref<IDispatch> job;
    ASSERT_EQ(CreateJob(job), S_OK);
    SetDword(DEMO_JOB_DELAY_MS, 50);
    // The sleeping round comes first and its checks take the messages out again, so the pumping
    // round starts with none of them left over.
    for (DWORD dwPump : {0u, 1u})
    {
        SCOPED_TRACE(dwPump != 0 ? "pumping" : "sleeping");
        SetDword(DEMO_JOB_PUMP_MESSAGES, dwPump);
        for (UINT uMsg : kPosted)
            ASSERT_TRUE(PostThreadMessageA(GetCurrentThreadId(), uMsg, 0, 0));
        EXPECT_EQ(CallRun(job.Get(), L"GenerateSBI"), S_OK);
        for (UINT uMsg : kPosted)
        {
            MSG msg;
            EXPECT_EQ(dwPump == 0, PeekMessageA(&msg, NULL, uMsg, uMsg, PM_REMOVE) != FALSE) << "message " << uMsg;
        }
    }
    EXPECT_EQ(LogLines().size(), 2u);
}

// PostQuit: Run leaves a WM_QUIT in the calling thread's queue, as a component that ends a
// message loop of its own does; without it, none.
TEST_F(DemoJobTest, PostQuitLeavesAQuitForTheCallingThread)
{
    Ref<IDispatch> job;
    ASSERT_EQ(CreateJob(job), S_OK);
    // The round without the setting comes first, so a WM_QUIT left over from earlier would make it
    // fail.
    for (DWORD dwPostQuit : {0u, 1u})
    {
        SCOPED_TRACE(dwPostQuit != 0 ? "posting" : "not posting");
        SetDword(DEMO_JOB_POST_QUIT, dwPostQuit);
        EXPECT_EQ(CallRun(job.Get(), L"GenerateSBI"), S_OK);
        MSG msg;
        // PM_REMOVE takes the message away, so that it cannot end a message loop later on this
        // thread.
        EXPECT_EQ(dwPostQuit != 0, PeekMessageA(&msg, NULL, WM_QUIT, WM_QUIT, PM_REMOVE) != FALSE);
    }
    EXPECT_EQ(LogLines().size(), 2u);
}

// Lives in the creating function and is used by the thread through a pointer, so the creator must
// wait for the thread before it lets this go or reads hr. E_FAIL stays when the thread never gets
// as far as creating the job.
struct RunThreadArgs
{
    std::wstring argument;
    int nCalls = 1;
    HRESULT hr = E_FAIL;
};

// A caller in an apartment of its own, as a second client (or a second service) would be.
DWORD WINAPI RunThread(LPVOID pv)
{
    RunThreadArgs* pArgs = static_cast<RunThreadArgs*>(pv);
    if (FAILED(CoInitializeEx(NULL, COINIT_APARTMENTTHREADED)))
        return 1;
    {
        // The inner block releases the job before CoUninitialize; a Release after it could reach
        // into an unloaded DLL.
        Ref<IDispatch> job;
        pArgs->hr = CreateJob(job);
        // The number makes each argument unique, as in started-0, so a test can tell the lines
        // apart. The loop ends at the first result other than S_OK, which hr keeps; nCalls 0 only
        // creates the job.
        for (int i = 0; i < pArgs->nCalls && pArgs->hr == S_OK; ++i)
            pArgs->hr = CallRun(job.Get(), (pArgs->argument + L"-" + std::to_wstring(i)).c_str());
    }
    CoUninitialize();
    return 0;
}

// One row for each step that announces itself: the same checks run for both, with only the
// settings and the number of Run calls changed.
struct StepEventCase
{
    const char* name;
    const char* pszEventSetting; // the event the step sets as it starts
    const char* pszDelaySetting; // how long the step then takes
    int nCalls;                  // of Run, after the creation
};

TEST_F(DemoJobTest, EachStepSetsItsEventAsItStartsAndThenTakesItsDelay)
{
    const char kEventName[] = "DemoJobTestStepStarted";
    const StepEventCase cases[] = {
        {"Run", DEMO_JOB_STARTED_EVENT, DEMO_JOB_DELAY_MS, 1},
        {"a creation", DEMO_JOB_CREATING_EVENT, DEMO_JOB_CREATE_DELAY_MS, 0},
    };
    for (const StepEventCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        DeleteFileA(m_log.c_str());
        // Created before the thread starts, because the component only opens an existing event. It
        // resets itself when a wait succeeds and starts unset.
        HANDLE hStarted = CreateEventA(NULL, FALSE, FALSE, kEventName);
        ASSERT_NE(hStarted, (HANDLE)NULL);
        SetText(c.pszEventSetting, kEventName);
        // Has to be long enough for the checks below to finish while the step is still waiting.
        SetDword(c.pszDelaySetting, 1500);

        RunThreadArgs args;
        args.argument = L"started";
        args.nCalls = c.nCalls;
        HANDLE hThread = CreateThread(NULL, 0, RunThread, &args, 0, NULL);
        ASSERT_NE(hThread, (HANDLE)NULL);
        EXPECT_EQ(WaitForSingleObject(hStarted, 10000), WAIT_OBJECT_0);
        // Set at the start: the step is still waiting out its delay and has logged nothing yet.
        EXPECT_EQ(WaitForSingleObject(hThread, 0), (DWORD)WAIT_TIMEOUT);
        EXPECT_TRUE(LogLines().empty());
        // Must also come before args leaves its scope, since the thread writes its result there.
        EXPECT_EQ(WaitForSingleObject(hThread, kThreadWaitMs), WAIT_OBJECT_0);
        CloseHandle(hThread);
        EXPECT_EQ(args.hr, S_OK);
        EXPECT_EQ(LogLines().size(), static_cast<size_t>(c.nCalls)) << "one line for each call, none for a creation";
        // The settings go on naming this event after its handle is closed, which the Run after the
        // loop relies on.
        CloseHandle(hStarted);
        // Without this the next case, and the last creation and Run below, would wait out this
        // delay as well.
        SetDword(c.pszDelaySetting, 0);
    }

    // An event that nobody created stops neither step.
    Ref<IDispatch> job;
    ASSERT_EQ(CreateJob(job), S_OK);
    EXPECT_EQ(CallRun(job.Get(), L"GenerateSBI"), S_OK);
    EXPECT_EQ(LogLines().size(), 1u);
}

TEST_F(DemoJobTest, LogIsAppendedSharedAndClosedAtOnce)
{
    // Opened for writing too, so the component can append only if its own open allows others to
    // write. CREATE_ALWAYS starts the file empty.
    HANDLE hReader = CreateFileA(m_log.c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, CREATE_ALWAYS, 0, NULL);
    ASSERT_NE(hReader, INVALID_HANDLE_VALUE);
    const char kEarlier[] = "an earlier line\r\n";
    DWORD cbWritten = 0;
    // The size less 1 leaves out the terminating zero, which would otherwise end up in the next
    // line.
    WriteFile(hReader, kEarlier, sizeof(kEarlier) - 1, &cbWritten, NULL);

    Ref<IDispatch> job;
    ASSERT_EQ(CreateJob(job), S_OK);
    EXPECT_EQ(CallRun(job.Get(), L"GenerateSBI"), S_OK);
    CloseHandle(hReader);
    std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 2u) << "a reader holding the file open must not lose the line";
    EXPECT_EQ(lines[0], "an earlier line");

    EXPECT_EQ(CallRun(job.Get(), L"GenerateSBI"), S_OK);
    // Nothing of the component's may still hold the file.
    HANDLE hExclusive = CreateFileA(m_log.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    // A share mode of 0 makes the open fail while any other handle to the file is open, so success
    // shows that Run closed its own.
    EXPECT_NE(hExclusive, INVALID_HANDLE_VALUE) << GetLastError();
    if (hExclusive != INVALID_HANDLE_VALUE)
        CloseHandle(hExclusive);
    EXPECT_EQ(LogLines().size(), 3u);
}

TEST_F(DemoJobTest, DefaultLogIsBesideTheDll)
{
    const std::string defaultLog = g_module.folder + "\\" DEMO_JOB_DEFAULT_LOG_NAME;
    DeleteFileA(defaultLog.c_str());
    // Removes the whole key, including the LogFile value that points to the fixture's log, so the
    // component must fall back to its default.
    testsupport::DeleteTree(HKEY_LOCAL_MACHINE, DEMO_JOB_SETTINGS_KEY);
    Ref<IDispatch> job;
    ASSERT_EQ(CreateJob(job), S_OK);
    EXPECT_EQ(CallRun(job.Get(), L"GenerateSBI"), S_OK);
    std::vector<std::string> lines = LogFileLines(defaultLog);
    ASSERT_EQ(lines.size(), 1u) << defaultLog;
    // Compares only the start: Run("GenerateSBI") has 5 + 11 + 2 = 18 characters. The time that
    // follows may vary.
    EXPECT_EQ(SplitStamp(lines[0]).compare(0, 18, "Run(\"GenerateSBI\")"), 0) << lines[0];
    DeleteFileA(defaultLog.c_str());
}

// Each caller opens the file for its own line; long lines make a torn write likely to show.
TEST_F(DemoJobTest, ConcurrentRunsKeepEveryLineWhole)
{
    const int kThreads = 4;
    const int kCallsPerThread = 25;
    RunThreadArgs args[kThreads];
    HANDLE threads[kThreads];
    for (int t = 0; t < kThreads; ++t)
    {
        // 300 times a, b, c or d, one letter for each thread, so a line mixed from two writers is
        // visible at once.
        args[t].argument = std::wstring(300, static_cast<WCHAR>(L'a' + t));
        args[t].nCalls = kCallsPerThread;
        threads[t] = CreateThread(NULL, 0, RunThread, &args[t], 0, NULL);
        ASSERT_NE(threads[t], (HANDLE)NULL);
    }
    // TRUE waits for all threads, not just the first, since args is read next and goes away with
    // this function.
    EXPECT_EQ(WaitForMultipleObjects(kThreads, threads, TRUE, kThreadWaitMs), WAIT_OBJECT_0);
    for (int t = 0; t < kThreads; ++t)
    {
        CloseHandle(threads[t]);
        EXPECT_EQ(args[t].hr, S_OK);
    }

    // Holds each argument once. A repeated line fails at the insert, a lost one leaves fewer than
    // 4 * 25 = 100 entries, and a torn one is likely to fail the parse.
    std::set<std::string> seen;
    for (const std::string& body : LogBodies())
    {
        std::string argument, result;
        DWORD dwTookMs = 0;
        ASSERT_TRUE(ParseRunBody(body, &argument, &dwTookMs, &result)) << body;
        EXPECT_TRUE(seen.insert(argument).second) << "twice: " << argument;
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kCallsPerThread));
}

TEST_F(DemoJobTest, StaysLoadedWhileObjectsOrLocksLive)
{
    // The count is shared by the whole module, so this also shows that earlier tests released what
    // they held.
    EXPECT_EQ(g_module.pfnCanUnloadNow(), S_OK);
    {
        Ref<IDispatch> job;
        ASSERT_EQ(CreateJob(job), S_OK);
        EXPECT_EQ(g_module.pfnCanUnloadNow(), S_FALSE);
    }
    EXPECT_EQ(g_module.pfnCanUnloadNow(), S_OK);

    CLSID clsid;
    ASSERT_EQ(CLSIDFromString(L"" DEMO_JOB_CLSID_TEXT, &clsid), S_OK);
    Ref<IClassFactory> factory;
    // Asked of the export directly, so the count changes by this reference alone, without any that
    // COM might keep for itself.
    ASSERT_EQ(g_module.pfnGetClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(factory.Put())), S_OK);
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    // With the factory gone, only the lock can still keep the module in use.
    factory.Reset();
    EXPECT_EQ(g_module.pfnCanUnloadNow(), S_FALSE);
    ASSERT_EQ(g_module.pfnGetClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(factory.Put())), S_OK);
    // A new factory can undo a lock taken through the old one, because locks are counted for the
    // module and not for each factory.
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    Ref<IUnknown> aggregated;
    // IID_IUnknown is the one interface that COM allows when aggregating, so the refusal can only
    // be about the outer object.
    EXPECT_EQ(factory->CreateInstance(factory.Get(), IID_IUnknown, reinterpret_cast<void**>(aggregated.Put())),
              CLASS_E_NOAGGREGATION);
    factory.Reset();
    EXPECT_EQ(g_module.pfnCanUnloadNow(), S_OK);

    // A plain pointer with a made-up value shows that a failed call sets its output to null. A Ref
    // would call Release on that value if it were left in place.
    IUnknown* pOther = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(g_module.pfnGetClassObject(IID_IDispatch, IID_IClassFactory, reinterpret_cast<void**>(&pOther)),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(pOther, nullptr);
}
} // namespace
