#include <gtest/gtest.h>
#include <msi.h>
#include <msiquery.h>

#include <string>
#include <vector>

#include "MsiSupport.h"
#include "support/Expected.h"
#include "support/Holders.h"
#include "support/Processes.h"
#include "support/ServiceControl.h"

// The package's custom actions, called in process on a handle of the release package (the
// DLL's own entries, their properties or CustomActionData set as the installer and
// CheckServiceSettings set them), with the installer's external user interface taking every
// message and its kind. This shows what Wine cannot. On Windows a failed upgrade rolls the new
// package's actions back before the old product's removal is undone (check_msi_tables.py pins
// that order), so RestoreService runs there while the old exe is not back yet, and
// UndoStartServiceAtEnd meets a process that the failed installation started. A failure in a
// rollback must be logged, never shown as an error, whose box would hold the rollback up
// (Wine's /qn shows no box, and its log does not tell an error from a line of information).
// And an 8.3 spelling of the folder, which the msiexec flows cannot give before the folder is
// there, is the same folder.

using namespace expect;
using namespace testsupport;

namespace
{
const char kFolder[] = "C:\\Tovrin Rollback";
const char kExe[] = "C:\\Tovrin Rollback\\TovrinGenerateSBInvSVC.EXE";
const char kErrorLine[] = "TovrinGenerateSBInvSVC: error: ";
const DWORD kStateLimitMs = 60000;
// Holding the job gate, as a job run under way does.
const DWORD kGateLimitMs = 10000;

using ActionEntry = UINT(__stdcall*)(MSIHANDLE);
using CMsiHandle = CUniqueHandle<MSIHANDLE, MsiCloseHandle>;

struct Message
{
    UINT uKind; // INSTALLMESSAGE_INFO, INSTALLMESSAGE_ERROR, ...
    std::string text;
};

INT CALLBACK Record(LPVOID pvMessages, UINT uMessageType, LPCSTR pszMessage)
{
    if (pszMessage != NULL)
        static_cast<std::vector<Message>*>(pvMessages)->push_back({uMessageType & 0xFF000000, pszMessage});
    return IDOK;
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

class CustomActions : public testing::Test
{
protected:
    void SetUp() override
    {
        m_dll.Attach(LoadLibraryA((BinDir() + "\\ServiceActions.dll").c_str()));
        ASSERT_TRUE(m_dll.IsValid()) << GetLastError();
        MsiSetInternalUI(INSTALLUILEVEL_NONE, NULL);
        m_previous = MsiSetExternalUIA(Record, INSTALLLOGMODE_INFO | INSTALLLOGMODE_ERROR, &m_messages);
        const std::string package = msitest::PackagePath(HOST_MSI_NAME);
        ASSERT_EQ(static_cast<UINT>(ERROR_SUCCESS), MsiOpenPackageA(package.c_str(), m_package.Put()));
        // The service of a copy of the exe, running, as the installed one would be.
        CreateDirectoryA(kFolder, NULL);
        ASSERT_TRUE(CopyFileA(ProductExe().c_str(), kExe, FALSE)) << GetLastError();
        ASSERT_EQ(0u, RunProcess(std::string("\"") + kExe + "\" -Service", kCommandTimeoutMs).dwExitCode);
        ASSERT_EQ(ERROR_SUCCESS, StartServiceWithArgs(kServiceName, {}));
        ASSERT_TRUE(WaitForServiceState(kServiceName, SERVICE_RUNNING, kStateLimitMs));
    }
    void TearDown() override
    {
        if (m_gate.IsValid())
            SetEvent(m_gate.Get());
        m_package.Close();
        MsiSetExternalUIA(m_previous, 0, NULL);
        if (GetFileAttributesA(kExe) == INVALID_FILE_ATTRIBUTES)
            CopyFileA(ProductExe().c_str(), kExe, FALSE);
        RunProcess(std::string("\"") + kExe + "\" -UnregServer", kCommandTimeoutMs);
        for (DWORD dwStart = GetTickCount(); !DeleteFileA(kExe) && GetTickCount() - dwStart < 30000;)
            Sleep(500);
        RemoveDirectoryA(kFolder);
    }

    // The DLL's entry pszEntry, run with its CustomActionData; the messages it sent.
    UINT Run(const char* pszEntry, const std::string& data)
    {
        m_messages.clear();
        const ActionEntry pfnEntry =
            reinterpret_cast<ActionEntry>(reinterpret_cast<void*>(GetProcAddress(m_dll.Get(), pszEntry)));
        EXPECT_NE(nullptr, pfnEntry) << pszEntry;
        if (pfnEntry == nullptr)
            return ERROR_PROC_NOT_FOUND;
        MsiSetPropertyA(m_package.Get(), "CustomActionData", data.c_str());
        return pfnEntry(m_package.Get());
    }
    std::string Property(const char* pszName) const
    {
        char szValue[1024] = "";
        DWORD cch = sizeof(szValue);
        MsiGetPropertyA(m_package.Get(), pszName, szValue, &cch);
        return szValue;
    }
    // The line that holds part: its kind, or 0 where there is none.
    UINT KindOfLine(const std::string& part) const
    {
        for (const Message& message : m_messages)
        {
            if (Contains(message.text, part))
                return message.uKind;
        }
        return 0;
    }
    std::string Lines() const
    {
        std::string text;
        for (const Message& message : m_messages)
            text += message.text + "\n";
        return text;
    }
    void HoldTheGate()
    {
        m_gate.Attach(OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, kJobGateName));
        ASSERT_TRUE(m_gate.IsValid()) << "the service has no job gate";
        ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(m_gate.Get(), kGateLimitMs));
    }
    // The data of UndoStartServiceAtEnd, as CheckServiceSettings records the process: its id and
    // its start in seconds since 1970; the deadline gone by.
    static std::string ProcessData(DWORD dwPid, DWORD dwStarted)
    {
        return "Pid=" + std::to_string(dwPid) + ";Started=" + std::to_string(dwStarted) + ";Deadline=0;Limit=10";
    }
    static DWORD StartedSeconds(DWORD dwPid)
    {
        CKernelHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, dwPid));
        FILETIME created = {};
        FILETIME unused[3] = {};
        if (!process.IsValid() || !GetProcessTimes(process.Get(), &created, &unused[0], &unused[1], &unused[2]))
            return 0;
        const ULONGLONG ull = (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
        return static_cast<DWORD>(ull / 10000000ULL - 11644473600ULL);
    }

    CModule m_dll;
    CMsiHandle m_package;
    INSTALLUI_HANDLERA m_previous = NULL;
    std::vector<Message> m_messages;
    CKernelHandle m_gate;
};

// The process that ran before the installation goes on; any other was started by it (another
// id, or the same id started later) and is stopped, gate first.
TEST_F(CustomActions, UndoStartServiceAtEndStopsOnlyAProcessTheInstallationStarted)
{
    const DWORD dwPid = ServicePid(kServiceName);
    ASSERT_NE(0u, dwPid);
    EXPECT_EQ(static_cast<UINT>(ERROR_SUCCESS),
              Run("UndoStartServiceAtEnd", ProcessData(dwPid, StartedSeconds(dwPid))));
    EXPECT_EQ(static_cast<UINT>(INSTALLMESSAGE_INFO), KindOfLine("rollback: the service runs in the process that ran "
                                                                 "before the installation: it goes on"))
        << Lines();
    EXPECT_EQ(dwPid, ServicePid(kServiceName));

    // The same id, but started a second before the one that runs: a later process.
    EXPECT_EQ(static_cast<UINT>(ERROR_SUCCESS),
              Run("UndoStartServiceAtEnd", ProcessData(dwPid, StartedSeconds(dwPid) - 1)));
    EXPECT_EQ(static_cast<UINT>(INSTALLMESSAGE_INFO),
              KindOfLine("rollback: the service process " + std::to_string(dwPid) +
                         " was started during the installation: it is stopped"))
        << Lines();
    EXPECT_TRUE(WaitForServiceState(kServiceName, SERVICE_STOPPED, kStateLimitMs));
}

// A failure in a rollback, here a job run that outlasts the limit, is logged on the error
// line and never sent as an error (a box); the same failure outside a rollback is an error.
TEST_F(CustomActions, ARollbacksFailureIsLoggedNotShown)
{
    ASSERT_NO_FATAL_FAILURE(HoldTheGate());
    EXPECT_EQ(static_cast<UINT>(ERROR_SUCCESS), Run("UndoStartServiceAtEnd", ProcessData(0, 0)));
    EXPECT_EQ(static_cast<UINT>(INSTALLMESSAGE_INFO),
              KindOfLine(std::string(kErrorLine) + "rollback: the job run did not end within 10 s (STOPTIMEOUT)"))
        << Lines();
    for (const Message& message : m_messages)
    {
        EXPECT_NE(static_cast<UINT>(INSTALLMESSAGE_ERROR), message.uKind) << message.text;
    }

    EXPECT_EQ(static_cast<UINT>(ERROR_INSTALL_FAILURE), Run("StopServiceAndWait", "Stop=1;Deadline=0;Limit=10"));
    EXPECT_EQ(static_cast<UINT>(INSTALLMESSAGE_ERROR),
              KindOfLine(std::string(kErrorLine) + "the job run did not end within 10 s (STOPTIMEOUT): the service was "
                                                   "not asked to stop"))
        << Lines();
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), QueryServiceState(kServiceName));
}

// In a failed upgrade on Windows the new package's RestoreService runs while the old exe is not
// back: it starts and registers nothing, fails nothing, and says why.
TEST_F(CustomActions, RestoreServiceStartsNothingWhileTheExeIsNotThere)
{
    ASSERT_EQ(0u, SendServiceControl(kServiceName, SERVICE_CONTROL_STOP));
    ASSERT_TRUE(WaitForServiceState(kServiceName, SERVICE_STOPPED, kStateLimitMs));
    for (DWORD dwStart = GetTickCount(); !DeleteFileA(kExe);)
    {
        ASSERT_LT(GetTickCount() - dwStart, 30000u) << "the exe could not be deleted: " << GetLastError();
        Sleep(500);
    }
    EXPECT_EQ(static_cast<UINT>(ERROR_SUCCESS),
              Run("RestoreService", std::string("Entry=ours;Running=1;Registered=1;StartType=demand;Interval=;Exe=") +
                                        kExe));
    EXPECT_EQ(static_cast<UINT>(INSTALLMESSAGE_INFO),
              KindOfLine(std::string("rollback: ") + kExe + " is not there, so the service is not started from here"))
        << Lines();
    for (const Message& message : m_messages)
    {
        EXPECT_NE(static_cast<UINT>(INSTALLMESSAGE_ERROR), message.uKind) << message.text;
        EXPECT_FALSE(Contains(message.text, kErrorLine)) << message.text;
    }
    EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), QueryServiceState(kServiceName));
}
// What a removal takes the service entry for, by the folder it is given (and remembers): the
// package's own entry in the 8.3 spelling of its folder too, which -UnregServer removes (taken
// for another exe's, the entry and the service would stay); an entry of another folder's exe is
// foreign, said so, and left alone.
TEST_F(CustomActions, TheRemovalKnowsItsOwnEntryInAnySpellingAndAForeignOne)
{
    char szShort[MAX_PATH] = "";
    ASSERT_NE(0u, GetShortPathNameA(kFolder, szShort, MAX_PATH)) << GetLastError();
    struct Case
    {
        std::string folder;
        bool bForeign;
        const char* pszLine; // of the look before any change
    };
    const Case cases[] = {
        {std::string(szShort) + "\\", false, "registration whole"},
        {"C:\\Tovrin Elsewhere\\", true, "registration foreign (another exe's)"},
    };
    if (lstrcmpiA(szShort, kFolder) == 0)
        GTEST_SKIP() << "the volume gives " << kFolder << " no 8.3 name";
    const ActionEntry pfnCheck =
        reinterpret_cast<ActionEntry>(reinterpret_cast<void*>(GetProcAddress(m_dll.Get(), "CheckServiceSettings")));
    ASSERT_NE(nullptr, pfnCheck);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.folder);
        MsiSetPropertyA(m_package.Get(), "REMOVE", "ALL");
        MsiSetPropertyA(m_package.Get(), "Installed", "1");
        MsiSetPropertyA(m_package.Get(), "ServiceEntryForeign", "");
        MsiSetPropertyA(m_package.Get(), "REMEMBEREDINSTALLDIR",
                        (c.bForeign ? c.folder : std::string(kFolder) + "\\").c_str());
        MsiSetPropertyA(m_package.Get(), "INSTALLDIR", c.folder.c_str());
        m_messages.clear();
        EXPECT_EQ(static_cast<UINT>(ERROR_SUCCESS), pfnCheck(m_package.Get())) << Lines();
        EXPECT_EQ(c.bForeign ? "1" : "", Property("ServiceEntryForeign")) << Lines();
        EXPECT_EQ(static_cast<UINT>(INSTALLMESSAGE_INFO), KindOfLine(c.pszLine)) << Lines();
        EXPECT_EQ(c.bForeign ? static_cast<UINT>(INSTALLMESSAGE_INFO) : 0u,
                  KindOfLine(std::string("the service entry is foreign: it runs ") + kExe))
            << Lines();
        for (const Message& message : m_messages)
        {
            EXPECT_FALSE(Contains(message.text, kErrorLine)) << message.text;
        }
    }
}
} // namespace
