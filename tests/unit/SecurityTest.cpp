#include <gtest/gtest.h>

#include <objbase.h>
#include <sddl.h>

#include <set>
#include <string>
#include <vector>

#include "platform/LastError.h"
#include "service/JobGate.h"
#include "service/ProcessSecurity.h"
#include "service/SecurityPlatform.h"
#include "support/Expected.h"
#include "support/Holders.h"
#include "support/Registry.h"

namespace
{
const char kOleKey[] = "SOFTWARE\\Microsoft\\Ole";
const char kDefaultAccess[] = "DefaultAccessPermission";
// The three bits are 1, 2 and 4, so this is the 0x7 that the text descriptors below write out.
const DWORD kAllComRights = COM_RIGHTS_EXECUTE | COM_RIGHTS_EXECUTE_LOCAL | COM_RIGHTS_EXECUTE_REMOTE;

// One entry of an access list, in a form that compares and prints.
struct Ace
{
    BYTE bType;
    BYTE bFlags;
    DWORD dwMask;
    std::string sid;
    // Orders by type, then flags, mask and SID, each consulted only when all before it are equal.
    // std::set needs such a strict order to tell entries apart.
    bool operator<(const Ace& o) const
    {
        return bType != o.bType ? bType < o.bType
             : bFlags != o.bFlags ? bFlags < o.bFlags
             : dwMask != o.dwMask ? dwMask < o.dwMask
                                  : sid < o.sid;
    }
    // Derived from the order, so equality and the sets can't disagree about what counts as the
    // same entry.
    bool operator==(const Ace& o) const { return !(*this < o) && !(o < *this); }
};

std::ostream& operator<<(std::ostream& os, const Ace& ace)
{
    // The two bytes go through int because a stream would print them as characters. std::dec
    // undoes std::hex, which would otherwise stick to the stream.
    return os << "{type " << int(ace.bType) << ", flags " << int(ace.bFlags) << ", mask 0x" << std::hex << ace.dwMask
              << std::dec << ", " << ace.sid << "}";
}

std::string SidText(PSID pSid)
{
    LPSTR psz = NULL;
    if (pSid == NULL || !ConvertSidToStringSidA(pSid, &psz))
        return "(no SID)";
    // Copied first, because the API allocates the text and the caller has to release it with
    // LocalFree.
    std::string text(psz);
    LocalFree(psz);
    return text;
}

// The entries of a descriptor's access list, in their order; fails the test on a missing or
// null list, which would let every caller in.
std::vector<Ace> DaclOf(PSECURITY_DESCRIPTOR pSd)
{
    std::vector<Ace> aces;
    BOOL bPresent = FALSE;
    BOOL bDefaulted = FALSE;
    PACL pDacl = NULL;
    // bPresent is tested before pDacl, which the call doesn't set when there is no list. A list
    // that is present with no entries passes and gives an empty vector: it grants nobody, the
    // opposite of a null list.
    if (!GetSecurityDescriptorDacl(pSd, &bPresent, &pDacl, &bDefaulted) || !bPresent || pDacl == NULL)
    {
        ADD_FAILURE() << "no access list: every caller would be let in";
        return aces;
    }
    for (DWORD i = 0; i < pDacl->AceCount; ++i)
    {
        ACE_HEADER* pHeader = NULL;
        if (!GetAce(pDacl, i, reinterpret_cast<void**>(&pHeader)))
            break;
        // An entry of another type keeps mask 0 and this text, so it still counts towards the size
        // and can't equal an expected allow or deny entry.
        Ace ace = {pHeader->AceType, pHeader->AceFlags, 0, "(not an allow or deny entry)"};
        if (pHeader->AceType == ACCESS_ALLOWED_ACE_TYPE || pHeader->AceType == ACCESS_DENIED_ACE_TYPE)
        {
            // Allow and deny entries have the same layout.
            ACCESS_ALLOWED_ACE* pAce = reinterpret_cast<ACCESS_ALLOWED_ACE*>(pHeader);
            ace.dwMask = pAce->Mask;
            // The SID is stored inline at the end of the entry and SidStart is merely its first
            // DWORD, so the field's address is the SID.
            ace.sid = SidText(&pAce->SidStart);
        }
        aces.push_back(ace);
    }
    return aces;
}

std::vector<Ace> BuiltInDefault()
{
    // COM's documented default when the machine stores none: SELF and SYSTEM, all three rights.
    return {{ACCESS_ALLOWED_ACE_TYPE, 0, kAllComRights, "S-1-5-10"},
            {ACCESS_ALLOWED_ACE_TYPE, 0, kAllComRights, "S-1-5-18"}};
}

// Whether this process's own user, an ordinary caller, may call a server with this descriptor.
bool GrantsThisUser(PSECURITY_DESCRIPTOR pSd, DWORD dwRight)
{
    HANDLE hProcessToken = NULL;
    HANDLE hToken = NULL;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &hProcessToken))
        return false;
    // AccessCheck accepts only an impersonation token, and a process token is a primary one. This
    // is also why the token was opened with TOKEN_DUPLICATE.
    BOOL bDuplicated = DuplicateToken(hProcessToken, SecurityImpersonation, &hToken);
    CloseHandle(hProcessToken);
    if (!bDuplicated)
        return false;
    GENERIC_MAPPING mapping = {COM_RIGHTS_EXECUTE, COM_RIGHTS_EXECUTE, COM_RIGHTS_EXECUTE, kAllComRights};
    PRIVILEGE_SET privileges;
    DWORD cbPrivileges = sizeof(privileges);
    DWORD dwGranted = 0;
    BOOL bStatus = FALSE;
    BOOL bChecked = AccessCheck(pSd, hToken, dwRight, &mapping, &privileges, &cbPrivileges, &dwGranted, &bStatus);
    // Read before CloseHandle, which may overwrite the last error.
    DWORD dwError = GetLastError();
    CloseHandle(hToken);
    EXPECT_TRUE(bChecked) << "AccessCheck failed with " << dwError;
    // bChecked says that the check ran, bStatus that access was granted. A failed check therefore
    // counts as not granted, besides failing the test.
    return bChecked && bStatus && (dwGranted & dwRight) == dwRight;
}

// A self-relative descriptor from its text form.
std::string Blob(const char* pszSddl)
{
    PSECURITY_DESCRIPTOR pSd = NULL;
    ULONG cb = 0;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(pszSddl, SDDL_REVISION_1, &pSd, &cb))
    {
        ADD_FAILURE() << "cannot build " << pszSddl;
        return std::string();
    }
    // The length is passed explicitly because a binary descriptor contains zero bytes, at which a
    // plain C string would end.
    std::string blob(static_cast<const char*>(pSd), cb);
    LocalFree(pSd);
    return blob;
}

// A self-relative descriptor whose access list is present but null: every caller let in.
// Built by hand, since Wine's text parser makes NO_ACCESS_CONTROL an empty list instead.
std::string NullDaclBlob()
{
    SECURITY_DESCRIPTOR absolute;
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID pAdmins = NULL;
    // The absolute descriptor stores this pointer, not a copy of the SID, so the SID may be freed
    // only after MakeSelfRelativeSD has packed everything into the blob.
    AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &pAdmins);
    InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorOwner(&absolute, pAdmins, FALSE);
    SetSecurityDescriptorGroup(&absolute, pAdmins, FALSE);
    SetSecurityDescriptorDacl(&absolute, TRUE, NULL, FALSE);
    DWORD cb = 0;
    // Meant to fail: without a buffer the call only reports the size needed in cb, and the second
    // call fills a string of that size.
    MakeSelfRelativeSD(&absolute, NULL, &cb);
    std::string blob(cb, '\0');
    if (cb == 0 || !MakeSelfRelativeSD(&absolute, &blob[0], &cb))
        ADD_FAILURE() << "cannot build a descriptor with a null list";
    FreeSid(pAdmins);
    return blob;
}

std::vector<Ace> DaclOfText(const char* pszSddl)
{
    std::string blob = Blob(pszSddl);
    return DaclOf(&blob[0]);
}

class DefaultAccessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Must come before Store, which deletes the value that TearDown is to put back.
        m_saved = testsupport::ReadRaw(HKEY_LOCAL_MACHINE, kOleKey, kDefaultAccess);
        Store(REG_NONE, std::string());
    }
    void TearDown() override
    {
        // Deletes first, so that a machine that had no stored default ends without one, whatever
        // the test wrote.
        Store(REG_NONE, std::string());
        if (m_saved.bPresent)
            Store(m_saved.dwType, m_saved.data);
    }
    // REG_NONE with no data: no stored value at all.
    static void Store(DWORD dwType, const std::string& data)
    {
        CRegKeyHandle key;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kOleKey, 0, NULL, 0, KEY_SET_VALUE, NULL, key.Put(), NULL) != 0)
            return;
        if (dwType == REG_NONE && data.empty())
            RegDeleteValueA(key.Get(), kDefaultAccess);
        else
            RegSetValueExA(key.Get(), kDefaultAccess, 0, dwType, reinterpret_cast<const BYTE*>(data.data()),
                           static_cast<DWORD>(data.size()));
    }

    testsupport::RawValue m_saved;
};

TEST_F(DefaultAccessTest, WithoutAStoredDefaultOnlySelfAndSystemMayCall)
{
    CDefaultAccessPermissions permissions;
    EXPECT_EQ(nullptr, permissions.Get()) << "before Load";
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), permissions.Load());
    PSECURITY_DESCRIPTOR pSd = permissions.Get();
    ASSERT_NE(nullptr, pSd);
    EXPECT_TRUE(IsValidSecurityDescriptor(pSd));

    std::vector<Ace> aces = DaclOf(pSd);
    std::vector<Ace> expected = BuiltInDefault();
    // Compared as sets because the order of the two entries is left open here. A set merges
    // duplicates, so the size is compared too: SELF, SYSTEM, SYSTEM would equal the expected set
    // but has 3 entries, not 2.
    EXPECT_EQ(std::set<Ace>(expected.begin(), expected.end()), std::set<Ace>(aces.begin(), aces.end()));
    EXPECT_EQ(expected.size(), aces.size());

    // The access check needs an owner and a group.
    PSID pOwner = NULL;
    PSID pGroup = NULL;
    BOOL bDefaulted = FALSE;
    EXPECT_TRUE(GetSecurityDescriptorOwner(pSd, &pOwner, &bDefaulted) && pOwner != NULL);
    EXPECT_TRUE(GetSecurityDescriptorGroup(pSd, &pGroup, &bDefaulted) && pGroup != NULL);

    // This process's user (an administrator in Wine's default token) is neither SELF nor SYSTEM.
    std::string everyone = Blob("O:BAG:BAD:(A;;0x7;;;WD)");
    // GrantsThisUser also returns false when it can't get a token. Without this proof that it can
    // return true, the next check could pass for the wrong reason.
    ASSERT_TRUE(GrantsThisUser(&everyone[0], COM_RIGHTS_EXECUTE)) << "the check itself must be able to grant";
    EXPECT_FALSE(GrantsThisUser(pSd, COM_RIGHTS_EXECUTE));
}

struct StoredCase
{
    const char* name;
    DWORD dwType;
    std::string data;
    std::vector<Ace> expected;
    bool bGrantsThisUser;
};

TEST_F(DefaultAccessTest, AValidStoredDefaultIsUsedAndAnythingElseFallsBack)
{
    // Everyone gets 0x3, which includes the right 0x1 that the loop asks for, hence true in the
    // first case. The deny entry stands after an allow entry, so a load that reordered the list
    // would show up in the comparison.
    const char* kStored = "O:BAG:BAD:(A;;0x3;;;WD)(D;;0x4;;;AN)(A;;0x7;;;SY)";
    std::string stored = Blob(kStored);
    // Half the blob still holds the complete 20-byte header, but part of what the header's offsets
    // point to is cut off.
    std::string truncated = stored.substr(0, stored.size() / 2);
    // "O:BAG:BAD:" has a list without entries, which is valid and is used as it stands. "O:BAG:BA"
    // has no list at all and falls back, as a null list does.
    const StoredCase cases[] = {
        {"stored descriptor", REG_BINARY, stored, DaclOfText(kStored), true},
        {"stored empty list grants nobody", REG_BINARY, Blob("O:BAG:BAD:"), {}, false},
        {"stored without a list", REG_BINARY, Blob("O:BAG:BA"), BuiltInDefault(), false},
        {"stored with a null list", REG_BINARY, NullDaclBlob(), BuiltInDefault(), false},
        {"truncated blob", REG_BINARY, truncated, BuiltInDefault(), false},
        {"garbage", REG_BINARY, std::string(64, '\x5A'), BuiltInDefault(), false},
        {"too short", REG_BINARY, std::string(4, '\x01'), BuiltInDefault(), false},
        {"not binary", REG_SZ, "O:BAG:BAD:(A;;0x7;;;WD)", BuiltInDefault(), false},
    };
    for (const StoredCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        Store(c.dwType, c.data);
        CDefaultAccessPermissions permissions;
        // An unusable stored value is no error: Load succeeds and supplies the built-in default.
        ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), permissions.Load());
        ASSERT_NE(nullptr, permissions.Get()) << "never a null descriptor";
        // Vectors compare in order, so here, unlike in the test above, the built-in default must
        // be SELF first, then SYSTEM.
        EXPECT_EQ(c.expected, DaclOf(permissions.Get()));
        EXPECT_EQ(c.bGrantsThisUser, GrantsThisUser(permissions.Get(), COM_RIGHTS_EXECUTE));
    }
}
// The conversion fails as a case tells it to, or is the platform's own; the security call
// only records what it was given.
struct SecurityFake
{
    bool bConvertFails = false;
    DWORD dwConvertError = 0; // the last error a failed conversion leaves behind
    int nSecurityCalls = 0;
    PSECURITY_DESCRIPTOR pSecDesc = NULL;
    // Judged during the call, while the caller still holds the descriptor. Afterwards pSecDesc is
    // only compared with null.
    bool bValidDescriptor = false;
    LONG cAuthSvc = 0;
    DWORD dwAuthnLevel = 0;
    DWORD dwImpLevel = 0;
    DWORD dwCapabilities = 0;
};

// The fakes are plain functions with no context argument, so they find the current case here. It
// must be set before either one is called.
SecurityFake* g_securityFake = nullptr;

BOOL WINAPI FakeConvert(LPCSTR pszText, DWORD dwRevision, PSECURITY_DESCRIPTOR* ppSd, PULONG pcbSd)
{
    if (!g_securityFake->bConvertFails)
        return ConvertStringSecurityDescriptorToSecurityDescriptorA(pszText, dwRevision, ppSd, pcbSd);
    // Set even when the value is 0, so that no older error code stands in for it. The output
    // parameters stay untouched.
    SetLastError(g_securityFake->dwConvertError);
    return FALSE;
}

// Replaces a call that COM lets succeed only once per process, which a loop over cases couldn't
// repeat.
HRESULT STDAPICALLTYPE FakeCoInitializeSecurity(PSECURITY_DESCRIPTOR pSecDesc, LONG cAuthSvc,
                                                SOLE_AUTHENTICATION_SERVICE*, void*, DWORD dwAuthnLevel,
                                                DWORD dwImpLevel, void*, DWORD dwCapabilities, void*)
{
    SecurityFake& fake = *g_securityFake;
    ++fake.nSecurityCalls;
    fake.pSecDesc = pSecDesc;
    fake.bValidDescriptor = pSecDesc != NULL && IsValidSecurityDescriptor(pSecDesc);
    fake.cAuthSvc = cAuthSvc;
    fake.dwAuthnLevel = dwAuthnLevel;
    fake.dwImpLevel = dwImpLevel;
    fake.dwCapabilities = dwCapabilities;
    return S_OK;
}

// dwLoadResult is what Load returns, hrResult the same outcome from InitializeProcessSecurity:
// ERROR_NOT_ENOUGH_MEMORY, 8, becomes 0x80070008.
struct SecurityCase
{
    const char* name;
    bool bConvertFails;
    DWORD dwConvertError;
    DWORD dwLoadResult;
    HRESULT hrResult;
};

TEST_F(DefaultAccessTest, ADescriptorThatCannotBeBuiltIsAFailureAndNeverReachesCom)
{
    const SecurityCase cases[] = {
        {"built", false, 0, ERROR_SUCCESS, S_OK},
        {"conversion fails with an error", true, ERROR_NOT_ENOUGH_MEMORY, ERROR_NOT_ENOUGH_MEMORY,
         HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY)},
        // A failure whose last error reads 0 must not pass for success with a null descriptor.
        {"conversion fails and leaves the last error 0", true, 0, kFailureWithoutError,
         HRESULT_FROM_WIN32(kFailureWithoutError)},
    };
    SecurityPlatform saved = g_securityPlatform;
    g_securityPlatform.pfnConvertStringSecurityDescriptorToSecurityDescriptorA = FakeConvert;
    g_securityPlatform.pfnCoInitializeSecurity = FakeCoInitializeSecurity;
    for (const SecurityCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        SecurityFake fake;
        fake.bConvertFails = c.bConvertFails;
        fake.dwConvertError = c.dwConvertError;
        g_securityFake = &fake;

        CDefaultAccessPermissions permissions;
        EXPECT_EQ(c.dwLoadResult, permissions.Load());
        EXPECT_EQ(c.dwLoadResult == ERROR_SUCCESS, permissions.Get() != NULL);

        EXPECT_EQ(c.hrResult, InitializeProcessSecurity());
        if (FAILED(c.hrResult))
        {
            EXPECT_EQ(0, fake.nSecurityCalls) << "COM was called without a descriptor";
        }
        else
        {
            ASSERT_EQ(1, fake.nSecurityCalls);
            EXPECT_NE(nullptr, fake.pSecDesc);
            EXPECT_TRUE(fake.bValidDescriptor);
            EXPECT_EQ(-1, fake.cAuthSvc) << "COM chooses the authentication services";
            EXPECT_EQ(static_cast<DWORD>(RPC_C_AUTHN_LEVEL_PKT), fake.dwAuthnLevel);
            EXPECT_EQ(static_cast<DWORD>(RPC_C_IMP_LEVEL_IMPERSONATE), fake.dwImpLevel);
            EXPECT_EQ(static_cast<DWORD>(EOAC_NONE), fake.dwCapabilities);
        }
    }
    g_securityPlatform = saved;
    g_securityFake = nullptr;
}
// The calls that make the job gate, as the seam sees them, each passed on to the platform
// unless the case refuses it as Windows refuses a global name to a user without the right.
struct GateCall
{
    std::string name;
    bool bDefaultSecurity = true;
    std::vector<Ace> dacl;
    bool bManualReset = false;
    bool bInitiallyFree = false;
    DWORD dwAccess = 0; // 0: the full access that CreateEventA asks for
};

struct GateFake
{
    bool bRefuseGlobal = false;
    bool bRefuseBare = false;
    std::vector<GateCall> calls;
};
GateFake* g_gateFake = nullptr;

HANDLE WINAPI FakeCreateEventExA(LPSECURITY_ATTRIBUTES pSa, LPCSTR pszName, DWORD dwFlags, DWORD dwAccess)
{
    GateCall call;
    call.name = pszName != NULL ? pszName : "(none)";
    call.bDefaultSecurity = pSa == NULL || pSa->lpSecurityDescriptor == NULL;
    if (!call.bDefaultSecurity)
        call.dacl = DaclOf(pSa->lpSecurityDescriptor);
    call.bManualReset = (dwFlags & CREATE_EVENT_MANUAL_RESET) != 0;
    call.bInitiallyFree = (dwFlags & CREATE_EVENT_INITIAL_SET) != 0;
    call.dwAccess = dwAccess;
    g_gateFake->calls.push_back(call);
    if (g_gateFake->bRefuseGlobal)
    {
        SetLastError(ERROR_ACCESS_DENIED);
        return NULL;
    }
    return CreateEventExA(pSa, pszName, dwFlags, dwAccess);
}

HANDLE WINAPI FakeCreateEventA(LPSECURITY_ATTRIBUTES pSa, BOOL bManualReset, BOOL bInitialState, LPCSTR pszName)
{
    GateCall call;
    call.name = pszName != NULL ? pszName : "(none)";
    call.bDefaultSecurity = pSa == NULL || pSa->lpSecurityDescriptor == NULL;
    call.bManualReset = bManualReset != FALSE;
    call.bInitiallyFree = bInitialState != FALSE;
    g_gateFake->calls.push_back(call);
    if (g_gateFake->bRefuseBare)
    {
        SetLastError(ERROR_ACCESS_DENIED);
        return NULL;
    }
    return CreateEventA(pSa, bManualReset, bInitialState, pszName);
}

struct GateCase
{
    const char* name;
    bool bRefuseGlobal;
    bool bRefuseBare;
    std::vector<std::string> names; // the names asked for, in order
    bool bGate;
};

// Wine has no sessions: every process is in session 1, where "Global\ObjectRunning" and
// "ObjectRunning" are two objects, and it never refuses a global name. On Windows a service is
// in session 0, whose bare names are the global ones, so the service and the product's other
// services share the gate by either name; a process in a user's session shares it only by the
// global name, which needs the right to create global objects (administrators and services have
// it) or, to open the service's, the access the gate's descriptor grants. Through the seam: the
// global name first, with a descriptor that lets LocalSystem and Administrators wait on and set
// the gate and nobody else anything; the bare name, with default security, where it is refused.
TEST(JobGateTest, TheGlobalNameFirstWithItsDescriptorAndTheBareNameWhereItIsRefused)
{
    // EVENT_QUERY_STATE, which the mingw headers lack.
    const DWORD kEventQueryState = 0x0001;
    const std::string kGlobal = expect::kJobGateName;
    const std::string kBare = expect::kJobGateBareName;
    const GateCase cases[] = {
        {"the global name can be had", false, false, {kGlobal}, true},
        {"the global name is refused", true, false, {kGlobal, kBare}, true},
        {"neither can be had", true, true, {kGlobal, kBare}, false},
    };
    const std::vector<Ace> gateDacl = {{ACCESS_ALLOWED_ACE_TYPE, 0, EVENT_ALL_ACCESS, "S-1-5-18"},
                                       {ACCESS_ALLOWED_ACE_TYPE, 0,
                                        SYNCHRONIZE | EVENT_MODIFY_STATE | kEventQueryState | READ_CONTROL,
                                        "S-1-5-32-544"}};
    const JobGatePlatform saved = g_jobGatePlatform;
    g_jobGatePlatform = {FakeCreateEventExA, FakeCreateEventA};
    for (const GateCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        GateFake fake;
        fake.bRefuseGlobal = c.bRefuseGlobal;
        fake.bRefuseBare = c.bRefuseBare;
        g_gateFake = &fake;
        CKernelHandle gate(CreateJobGate());
        g_gateFake = nullptr;

        std::vector<std::string> names;
        for (const GateCall& call : fake.calls)
        {
            names.push_back(call.name);
            EXPECT_FALSE(call.bManualReset) << call.name << ": the gate is auto-reset";
            EXPECT_TRUE(call.bInitiallyFree) << call.name << ": the gate is made free";
        }
        EXPECT_EQ(c.names, names);
        ASSERT_FALSE(fake.calls.empty());
        EXPECT_FALSE(fake.calls[0].bDefaultSecurity);
        EXPECT_EQ(gateDacl, fake.calls[0].dacl);
        EXPECT_EQ(static_cast<DWORD>(SYNCHRONIZE | EVENT_MODIFY_STATE), fake.calls[0].dwAccess)
            << "an existing gate is opened with what the descriptor grants administrators";
        if (fake.calls.size() > 1)
        {
            EXPECT_TRUE(fake.calls[1].bDefaultSecurity) << "the bare name keeps the default security";
        }
        ASSERT_EQ(c.bGate, gate.IsValid());
        if (!c.bGate)
            continue;
        // Free, and taken by one wait: an auto-reset event.
        EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(gate.Get(), 0));
        EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(gate.Get(), 0));
        EXPECT_TRUE(SetEvent(gate.Get()));
    }
    g_jobGatePlatform = saved;
}
} // namespace
