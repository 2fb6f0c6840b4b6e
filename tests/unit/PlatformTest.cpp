/*
 * Exercises the small owning holders for COM references, strings, handles, registry keys and
 * module paths, and the helper that reads the last error. Most ownership tests walk a table of
 * named paths: each row runs a lambda whose locals are destroyed when it returns, and the loop
 * then compares what is left with what the row expects. The counts come from doubles that report a
 * wrong release themselves: an object with a visible reference count, a spy on the task allocator,
 * and a set of live integers. These doubles and their counters are process-wide or shared by rows,
 * so the loops reset or rebuild them before or check them after a path. The registry tests work
 * under a scratch key that is deleted before and after each test.
 */
#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <set>
#include <string.h>

#include "platform/ComBstr.h"
#include "platform/ComPtr.h"
#include "platform/ComApartment.h"
#include "platform/LastError.h"
#include "platform/UniqueHandle.h"
#include "platform/ModulePath.h"
#include "platform/RegKey.h"
#include "UnitSupport.h"
#include "support/ProcessUsage.h"
#include "support/Holders.h"
#include "support/Registry.h"

namespace
{
// A COM object that counts its references and fails the test when it is released once more
// than it was referenced. Release overwrites the last-error value, as real objects may.
class CountedObject : public IUnknown
{
public:
    explicit CountedObject(const char* pszName) : m_pszName(pszName) {}

    // Hands out IUnknown only and counts the reference given, so a holder that queries without
    // releasing shows up in m_nRefs. For another interface the out pointer is nulled, as COM
    // requires on failure.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (!IsEqualIID(riid, IID_IUnknown))
        {
            *ppv = NULL;
            return E_NOINTERFACE;
        }
        *ppv = this;
        AddRef();
        return S_OK;
    }
    // A plain increment, not an interlocked one: the object is meant for the one thread that runs
    // the test.
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++m_nRefs); }
    // Does not delete at zero, because the objects are locals of the tests. That is also what lets
    // a test read m_nRefs after the last reference has gone.
    STDMETHODIMP_(ULONG) Release() override
    {
        // Done before anything else, so a holder that doesn't save and restore the last error
        // around its release is caught by the Holders test.
        SetLastError(ERROR_INVALID_HANDLE);
        // The count stays at 0 instead of going negative, so one surplus release is reported by
        // name here and the final count still reads 0.
        if (m_nRefs == 0)
        {
            ADD_FAILURE() << m_pszName << " released more often than referenced";
            return 0;
        }
        return static_cast<ULONG>(--m_nRefs);
    }

    int m_nRefs = 1; // the reference the test hands out
    const char* m_pszName;
};

// Sees every task-memory allocation and free of the calling thread, which with the BSTR
// cache off (OANOCACHE) includes every BSTR, and so shows a leaked or twice-freed string.
class TaskMemorySpy : public IMallocSpy
{
public:
    // No AddRef on success: the spy's counting methods return constants, so there is no count to
    // keep in step.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMallocSpy))
        {
            *ppv = static_cast<IMallocSpy*>(this);
            return S_OK;
        }
        *ppv = NULL;
        return E_NOINTERFACE;
    }
    // Lives for the whole process: the platform keeps it until its last spied block is freed.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }

    // The size is passed through unchanged and no header is added, so the pointer PostAlloc
    // records is the one the caller gets and later frees.
    STDMETHODIMP_(SIZE_T) PreAlloc(SIZE_T cb) override { return cb; }
    STDMETHODIMP_(void*) PostAlloc(void* p) override
    {
        if (p != NULL && Watching())
        {
            // The allocator may reuse an address. It has to leave m_freed here, or a size query on
            // the new block would be counted by PreGetSize as use of a freed one.
            m_live.insert(p);
            m_freed.erase(p);
        }
        return p;
    }
    STDMETHODIMP_(void*) PreFree(void* p, BOOL) override
    {
        if (p != NULL && Watching())
        {
            // Counts frees of unknown blocks too. Allocating a block and freeing it twice gives
            // m_nFrees 2 and m_nForeignFrees 1, since the second erase finds nothing in m_live.
            ++m_nFrees;
            if (m_live.erase(p) == 0)
                ++m_nForeignFrees;
            m_freed.insert(p);
        }
        return p;
    }
    STDMETHODIMP_(void) PostFree(BOOL) override {}
    // Reallocations pass through without being recorded; the sets follow only blocks that are
    // allocated and freed.
    STDMETHODIMP_(SIZE_T) PreRealloc(void* p, SIZE_T cb, void** ppNew, BOOL) override
    {
        *ppNew = p;
        return cb;
    }
    STDMETHODIMP_(void*) PostRealloc(void* p, BOOL) override { return p; }
    // Wine's SysFreeString asks for the size first and quietly ignores a block already freed,
    // so a second free of the same string shows only here.
    STDMETHODIMP_(void*) PreGetSize(void* p, BOOL) override
    {
        // Only a block known to be freed counts here. A size query on a block allocated before the
        // watch began is legitimate and must not raise the count.
        if (p != NULL && Watching() && m_freed.count(p) != 0)
            ++m_nForeignFrees;
        return p;
    }
    STDMETHODIMP_(SIZE_T) PostGetSize(SIZE_T cb, BOOL) override { return cb; }
    STDMETHODIMP_(void*) PreDidAlloc(void* p, BOOL) override { return p; }
    STDMETHODIMP_(int) PostDidAlloc(void*, BOOL, int fActual) override { return fActual; }
    STDMETHODIMP_(void) PreHeapMinimize() override {}
    STDMETHODIMP_(void) PostHeapMinimize() override {}

    // Begins a new watch for the calling thread with empty sets and zero counts, so the results of
    // one path don't run into the next.
    void Start()
    {
        m_live.clear();
        m_freed.clear();
        m_nFrees = 0;
        m_nForeignFrees = 0;
        m_dwThread = GetCurrentThreadId();
    }
    // 0 is no thread's id, so recording ends here. The sets and counts are kept for the caller to
    // read until the next Start.
    void Stop() { m_dwThread = 0; }
    // Whether SysFreeString reaches the task allocator, i.e. the BSTR cache is off.
    bool SeesStrings()
    {
        // Allocates and frees one string under watch. With the cache on, the freed string is kept
        // for reuse and no free arrives, so m_nFrees stays 0 and the answer is false.
        Start();
        SysFreeString(SysAllocString(L"probe"));
        Stop();
        return m_nFrees == 1 && m_live.empty();
    }

    std::set<void*> m_live;  // allocated while watching and not freed yet
    std::set<void*> m_freed; // freed while watching and not allocated again
    int m_nFrees = 0;
    int m_nForeignFrees = 0; // frees of blocks not allocated while watching: a double free
private:
    // The spy is called for task memory of the whole process; comparing thread ids keeps
    // allocations made by other threads out of the counts.
    bool Watching() const { return m_dwThread != 0 && GetCurrentThreadId() == m_dwThread; }
    DWORD m_dwThread = 0;
};

// Static storage, because the spy stays registered once the test below has registered it: nothing
// here revokes it, and the platform goes on calling it.
TaskMemorySpy s_spy;

// The count covers the whole process, so a test may compare two readings only while no other
// thread opens or closes handles.
DWORD HandleCount()
{
    return testsupport::ProcessHandleCount();
}

// ---------------------------------------------------------------------------------------
// CComPtr

struct PtrPath
{
    const char* name;
    // Both objects arrive with one reference each. A path gives that reference to a holder, which
    // adopts it without adding one, or leaves the object alone, in which case 1 is expected at the
    // end.
    std::function<void(CountedObject& a, CountedObject& b)> run;
    int nRefsLeftA; // references the path leaves to the test
    int nRefsLeftB;
};

// A missing release leaves a count above the expected one, and a surplus release is reported by
// CountedObject itself, so together the two checks pin the number of releases exactly.
TEST(ComPtr, ReleasesEachReferenceExactlyOnceOnEveryPath)
{
    const PtrPath paths[] = {
        {"destruction", [](CountedObject& a, CountedObject&) { CComPtr<IUnknown> sp(&a); }, 0, 1},
        {"null assignment releases at once, destruction not again",
         [](CountedObject& a, CountedObject&) {
             CComPtr<IUnknown> sp(&a);
             sp = NULL;
             // Checked while sp is still in scope: the assignment itself must have released the
             // object, not the destructor that follows.
             EXPECT_EQ(0, a.m_nRefs);
             EXPECT_EQ(nullptr, sp.p);
         },
         0, 1},
        {"Release then destruction",
         [](CountedObject& a, CountedObject&) {
             CComPtr<IUnknown> sp(&a);
             sp.Release();
             // The second Release finds an empty holder and must do nothing. Another release of
             // the object would be reported as one too many.
             sp.Release();
         },
         0, 1},
        {"Attach over a held pointer releases the old one and adopts the new one",
         [](CountedObject& a, CountedObject& b) {
             CComPtr<IUnknown> sp(&a);
             sp.Attach(&b);
             EXPECT_EQ(0, a.m_nRefs);
             EXPECT_EQ(1, b.m_nRefs) << "Attach adopts; it adds no reference";
         },
         0, 0},
        {"& on a held pointer releases it before the callee fills the slot",
         [](CountedObject& a, CountedObject& b) {
             CComPtr<IUnknown> sp(&a);
             // The holder's own & operator gives the address of its inner pointer, as an out
             // parameter needs. What is stored through it belongs to sp, whose destructor then
             // takes b to 0.
             IUnknown** pp = &sp;
             EXPECT_EQ(0, a.m_nRefs);
             EXPECT_EQ(nullptr, *pp);
             *pp = &b;
         },
         0, 0},
        {"& on an empty holder",
         [](CountedObject& a, CountedObject&) {
             CComPtr<IUnknown> sp;
             IUnknown** pp = &sp;
             *pp = &a;
         },
         0, 1},
        {"Detach hands the reference out without releasing it",
         [](CountedObject& a, CountedObject&) {
             IUnknown* p = NULL;
             {
                 // The inner scope destroys sp before the checks, which shows that a holder
                 // emptied by Detach releases nothing. The single reference left is the test's,
                 // hence 1 at the end.
                 CComPtr<IUnknown> sp(&a);
                 p = sp.Detach();
                 EXPECT_EQ(nullptr, sp.p);
             }
             EXPECT_EQ(&a, p);
             EXPECT_EQ(1, a.m_nRefs);
         },
         1, 1},
        {"move construction hands the reference on without releasing it",
         [](CountedObject& a, CountedObject&) {
             // Both holders are destroyed at the end of the lambda, but only the second still has
             // a pointer, so a drops from 1 to 0 once.
             CComPtr<IUnknown> from(&a);
             CComPtr<IUnknown> to(std::move(from));
             EXPECT_EQ(nullptr, from.p);
             EXPECT_EQ(&a, to.p);
             EXPECT_EQ(1, a.m_nRefs);
         },
         0, 1},
        {"move assignment releases the reference held before and takes the other's",
         [](CountedObject& a, CountedObject& b) {
             CComPtr<IUnknown> from(&a);
             CComPtr<IUnknown> to(&b);
             to = std::move(from);
             EXPECT_EQ(0, b.m_nRefs);
             EXPECT_EQ(nullptr, from.p);
             EXPECT_EQ(&a, to.p);
         },
         0, 0},
        {"self-move keeps the reference",
         [](CountedObject& a, CountedObject&) {
             CComPtr<IUnknown> sp(&a);
             // Compilers warn about a direct self-move; going through a reference gives the same
             // operation. A move that released first and copied afterwards would leave sp with a
             // dead pointer.
             CComPtr<IUnknown>& self = sp;
             sp = std::move(self);
             EXPECT_EQ(&a, sp.p);
             EXPECT_EQ(1, a.m_nRefs);
         },
         0, 1},
        {"a failed CoCreateInstance keeps the held reference, destruction releases it",
         [](CountedObject& a, CountedObject&) {
             CComPtr<IUnknown> sp(&a);
             // The ProgID can't be resolved, so the call fails before there is a new object to
             // store. The holder must still have a, which its destructor then brings to 0.
             EXPECT_EQ(CO_E_CLASSSTRING, sp.CoCreateInstance(L"Tovrin.UnitTests.NoSuchProgId"));
         },
         0, 1},
    };

    // CoCreateInstance in the last path needs COM initialised on this thread; the other paths
    // would run without it.
    CoInitialize(NULL);
    for (const PtrPath& path : paths)
    {
        SCOPED_TRACE(path.name);
        // New objects for every path, so a wrong count in one row doesn't carry over to the rows
        // after it.
        CountedObject a("object a");
        CountedObject b("object b");
        path.run(a, b);
        EXPECT_EQ(path.nRefsLeftA, a.m_nRefs);
        EXPECT_EQ(path.nRefsLeftB, b.m_nRefs);
    }
    CoUninitialize();
}

TEST(ComPtr, CoCreateInstanceReturnsTheFirstFailureAndLeavesTheHolderEmpty)
{
    // A ProgID whose class id has no server behind it fails at the second step.
    const char kOrphan[] = "Tovrin.UnitTests.Orphan";
    // The test relies on this class id not being registered on the machine; that is what makes
    // creation fail with REGDB_E_CLASSNOTREG once the ProgID has been resolved.
    const char kOrphanClsid[] = "{6B1C5E0A-3D1E-4C8B-9F57-2A4E0C1D9B11}";
    // This value is what turns the ProgID into a class id. sizeof counts the terminator, so 39
    // bytes are stored for the 38 characters. Writing here needs an account with write access to
    // HKEY_CLASSES_ROOT.
    testsupport::WriteValue(HKEY_CLASSES_ROOT, std::string(kOrphan) + "\\CLSID", "", REG_SZ, kOrphanClsid,
                            sizeof(kOrphanClsid));
    struct Case
    {
        LPCOLESTR progId;
        HRESULT expected;
    };
    const Case cases[] = {
        {L"Tovrin.UnitTests.NoSuchProgId", CO_E_CLASSSTRING}, // 0x800401F3
        {L"Tovrin.UnitTests.Orphan", REGDB_E_CLASSNOTREG},
    };

    CoInitialize(NULL);
    for (const Case& c : cases)
    {
        CComPtr<IDispatch> sp;
        EXPECT_EQ(c.expected, sp.CoCreateInstance(c.progId)) << static_cast<const void*>(c.progId);
        EXPECT_EQ(nullptr, sp.p);
    }
    CoUninitialize();
    // The loop uses EXPECT checks, which don't leave the function, so a failing case still gets
    // here and the key doesn't stay behind on the machine.
    testsupport::DeleteTree(HKEY_CLASSES_ROOT, kOrphan);
}

// ---------------------------------------------------------------------------------------
// CComBSTR

TEST(ComBstr, ConvertsNarrowTextFromTheAnsiCodePage)
{
    CComBSTR bstrRun("GenerateSBI");
    ASSERT_NE(nullptr, bstrRun.Get());
    EXPECT_STREQ(L"GenerateSBI", bstrRun.Get());
    EXPECT_EQ(11u, bstrRun.Length());

    // An empty text is an empty string, not a missing one.
    CComBSTR bstrEmpty("");
    ASSERT_NE(nullptr, bstrEmpty.Get());
    EXPECT_EQ(0u, bstrEmpty.Length());

    // The cast selects the narrow-text constructor, which a bare NULL would not do clearly. A null
    // text gives no string at all.
    CComBSTR bstrNone(static_cast<LPCSTR>(NULL));
    EXPECT_EQ(nullptr, bstrNone.Get());

    // 0x80 is the euro sign in code page 1252 but another character in the OEM and Latin-1
    // readings, so it shows which code page the conversion used.
    if (GetACP() != 1252)
        GTEST_SKIP() << "the ANSI code page is " << GetACP() << ", not 1252";
    // The space ends the hex escape, since it isn't a hex digit; "\x805" would be read as one
    // escape. The three bytes become three characters because the euro sign is a single byte in
    // code page 1252.
    CComBSTR bstrEuro("\x80 5");
    ASSERT_EQ(3u, bstrEuro.Length());
    EXPECT_EQ(0x20AC, bstrEuro.Get()[0]);
}

struct BstrPath
{
    const char* name;
    std::function<void()> run;
    int nFrees; // SysFreeString calls the path makes
};

// Runs only where frees of strings reach the spy; elsewhere the test is skipped rather than
// failed.
TEST(ComBstr, FreesEachStringExactlyOnceOnEveryPath)
{
    // Static, so registration is tried once per process. With the tests repeated in one run, a
    // second attempt would fail because a spy is already registered, and the test would be skipped
    // wrongly.
    static bool s_bRegistered = SUCCEEDED(CoRegisterMallocSpy(&s_spy));
    if (!s_bRegistered || !s_spy.SeesStrings())
        GTEST_SKIP() << "strings are not visible to the allocator spy (is OANOCACHE=1 set?)";

    const BstrPath paths[] = {
        {"destruction", [] { CComBSTR b("text"); }, 1},
        {"Empty, then destruction",
         [] {
             CComBSTR b("text");
             b.Empty();
             EXPECT_EQ(nullptr, b.Get());
             // Emptying an empty holder must free nothing: one free is expected for the path, and
             // the destructor adds none either.
             b.Empty();
         },
         1},
        {"Attach over a held string frees the old one and adopts the new one",
         [] {
             CComBSTR b("old");
             BSTR n = SysAllocString(L"new");
             // Two frees in all: "old" here and "new" when b is destroyed.
             b.Attach(n);
             EXPECT_EQ(n, b.Get());
         },
         2},
        {"Attach of the string already held keeps it",
         [] {
             CComBSTR b("same");
             // An Attach that freed first would leave b holding a freed string, and the destructor
             // would free it a second time.
             b.Attach(b.Get());
             EXPECT_STREQ(L"same", b.Get());
         },
         1},
        {"Detach hands the string out without freeing it",
         [] {
             BSTR d = NULL;
             {
                 CComBSTR b("out");
                 d = b.Detach();
                 EXPECT_EQ(nullptr, b.Get());
             }
             EXPECT_STREQ(L"out", d);
             // The one free this path expects is this call; the holder, empty after Detach, makes
             // none.
             SysFreeString(d);
         },
         1},
        {"move construction hands the string on without freeing it",
         [] {
             CComBSTR from("text");
             CComBSTR to(std::move(from));
             EXPECT_EQ(nullptr, from.Get());
             EXPECT_STREQ(L"text", to.Get());
         },
         1},
        {"move assignment frees the string held before and takes the other's",
         [] {
             CComBSTR from("new");
             CComBSTR to("old");
             // Kept before the move, so the check below compares addresses: the same string must
             // arrive, not a copy with the same text.
             BSTR n = from.Get();
             to = std::move(from);
             EXPECT_EQ(nullptr, from.Get());
             EXPECT_EQ(n, to.Get());
         },
         2},
        {"AllocateBuffer frees the held string and holds one of the length asked for",
         [] {
             CComBSTR b("old");
             // The argument counts characters without the terminator. The path writes three and
             // adds no zero, so the comparison with "new" also shows that the buffer comes
             // terminated.
             WCHAR* p = b.AllocateBuffer(3);
             ASSERT_NE(nullptr, p);
             EXPECT_EQ(p, b.Get());
             p[0] = L'n';
             p[1] = L'e';
             p[2] = L'w';
             EXPECT_EQ(3u, b.Length());
             EXPECT_STREQ(L"new", b.Get());
         },
         2},
        {"& on a held string frees it before the callee fills the slot",
         [] {
             CComBSTR b("first");
             BSTR* pp = &b;
             EXPECT_EQ(nullptr, *pp);
             *pp = SysAllocString(L"second");
         },
         2},
    };
    for (const BstrPath& path : paths)
    {
        SCOPED_TRACE(path.name);
        // The watch spans just the path, so strings that the checks or the trace may allocate are
        // not counted.
        s_spy.Start();
        path.run();
        s_spy.Stop();
        EXPECT_TRUE(s_spy.m_live.empty()) << s_spy.m_live.size() << " string(s) leaked";
        EXPECT_EQ(0, s_spy.m_nForeignFrees) << "a string freed twice";
        EXPECT_EQ(path.nFrees, s_spy.m_nFrees);
    }
}

// ---------------------------------------------------------------------------------------
// The caller's last-error value survives every holder's release.

struct ReleasePath
{
    const char* name;
    std::function<void()> run;
};

// Differs from the 0 the loop sets before each path and from the ERROR_INVALID_HANDLE the counting
// releases set, so either one showing through means the value was lost.
const DWORD kMagic = 0x2BADF00D;

// Where a path ends by setting the marker, the holder's destructor runs after that, and the check
// in the loop covers it. Releases in the middle of a path are checked on the spot.
TEST(Holders, KeepTheCallersLastError)
{
    CountedObject obj("object");
    CountedObject other("other");
    const ReleasePath paths[] = {
        {"CComPtr destruction",
         [&] {
             // The holder adopts this extra reference, so obj keeps its first one through all
             // paths and must be back at 1 at the end.
             obj.AddRef();
             CComPtr<IUnknown> sp(&obj);
             SetLastError(kMagic);
         }},
        {"CComPtr null assignment",
         [&] {
             obj.AddRef();
             CComPtr<IUnknown> sp(&obj);
             SetLastError(kMagic);
             sp = NULL;
             EXPECT_EQ(kMagic, GetLastError());
             // Set again so that the loop's check judges only what follows, whatever the check
             // above did to the last error.
             SetLastError(kMagic);
         }},
        {"CComPtr Attach over a held pointer",
         [&] {
             obj.AddRef();
             other.AddRef();
             CComPtr<IUnknown> sp(&obj);
             SetLastError(kMagic);
             sp.Attach(&other);
             EXPECT_EQ(kMagic, GetLastError());
             // Drops the extra reference to other directly, with no holder to protect the last
             // error. Release overwrites the value, so the marker has to be set once more below.
             sp.Detach()->Release();
             SetLastError(kMagic);
         }},
        {"CComBSTR destruction",
         [] {
             CComBSTR b("text");
             SetLastError(kMagic);
         }},
        {"CComBSTR Attach over a held string",
         [] {
             CComBSTR b("text");
             SetLastError(kMagic);
             b.Attach(SysAllocString(L"next"));
             EXPECT_EQ(kMagic, GetLastError());
         }},
        {"CRegKey destruction",
         [] {
             CRegKey key;
             EXPECT_EQ(ERROR_SUCCESS, key.Open(HKEY_CURRENT_USER, "Software", KEY_READ));
             SetLastError(kMagic);
         }},
        {"CRegKey Attach over a held key",
         [] {
             CRegKey key;
             EXPECT_EQ(ERROR_SUCCESS, key.Open(HKEY_CURRENT_USER, "Software", KEY_READ));
             HKEY hOther = NULL;
             // Opened without a holder on purpose: Attach takes this key over, and key closes it
             // on destruction. The marker is set after the call, so only Attach is under test.
             RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_READ, &hOther);
             SetLastError(kMagic);
             key.Attach(hOther);
             EXPECT_EQ(kMagic, GetLastError());
         }},
        {"CRegKey move assignment over a held key",
         [] {
             CRegKey key;
             EXPECT_EQ(ERROR_SUCCESS, key.Open(HKEY_CURRENT_USER, "Software", KEY_READ));
             CRegKey other;
             EXPECT_EQ(ERROR_SUCCESS, other.Open(HKEY_CURRENT_USER, "Software", KEY_READ));
             SetLastError(kMagic);
             key = std::move(other);
             EXPECT_EQ(kMagic, GetLastError());
             EXPECT_EQ(nullptr, other.Get());
             SetLastError(kMagic);
         }},
        {"CLocalMemory destruction",
         [] {
             // LMEM_FIXED makes LocalAlloc return the address of the memory itself, which is why
             // the result can be used as a char pointer.
             CLocalMemory<char> mem(static_cast<char*>(LocalAlloc(LMEM_FIXED, 16)));
             SetLastError(kMagic);
         }},
        {"CHeapMemory Attach over a held block",
         [] {
             CHeapMemory<char> mem(HeapAllocArray<char>(16));
             SetLastError(kMagic);
             mem.Attach(HeapAllocArray<char>(16));
             EXPECT_EQ(kMagic, GetLastError());
         }},
        {"CModulePath destruction",
         [] {
             CModulePathA path;
             EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), path.Load(NULL));
             SetLastError(kMagic);
         }},
        {"CComApartment leaving",
         [] {
             CComApartment apartment;
             EXPECT_TRUE(SUCCEEDED(apartment.Enter()));
             SetLastError(kMagic);
             // The apartment is left explicitly, so the check below covers Leave, and the loop's
             // check covers the destructor of an apartment already left.
             apartment.Leave();
             EXPECT_EQ(kMagic, GetLastError());
         }},
    };
    for (const ReleasePath& path : paths)
    {
        // Clears the marker of the path before; otherwise a path that never set it would pass on
        // the old value.
        SetLastError(0);
        path.run();
        EXPECT_EQ(kMagic, GetLastError()) << path.name;
    }
    EXPECT_EQ(1, obj.m_nRefs);
    EXPECT_EQ(1, other.m_nRefs);
}

// ---------------------------------------------------------------------------------------
// LastFailure: the call's own error, or for a failure that left none the one substitute, which
// a debug check reports.

#ifdef NDEBUG
const int kChecksPerSubstitute = 0; // release builds compile the check away
#else
const int kChecksPerSubstitute = 1;
#endif

// The debug checks that fired on the watched thread: a check's report goes through
// OutputDebugStringA, which raises the platform's debug-print exception; a vectored handler
// sees it first and lets it go on.
DWORD s_dwWatchedThread = 0;
int s_nDebugPrints = 0;
LONG CALLBACK CountDebugPrints(EXCEPTION_POINTERS* pInfo)
{
    // Other exceptions and prints from other threads pass uncounted. The thread id is set only
    // around the call under test, so debug output from elsewhere in the test isn't counted either.
    if (pInfo->ExceptionRecord->ExceptionCode == DBG_PRINTEXCEPTION_C && GetCurrentThreadId() == s_dwWatchedThread)
        ++s_nDebugPrints;
    return EXCEPTION_CONTINUE_SEARCH;
}

// Two errors are returned as they are, with no check reported; ERROR_SUCCESS is replaced by
// kFailureWithoutError, with one report in debug builds and none in release builds.
TEST(LastFailure, IsTheCallsOwnErrorOrOneSubstituteThatADebugCheckReports)
{
    struct Case
    {
        DWORD dwLastError;
        DWORD dwExpected;
        int nChecks;
    };
    const Case cases[] = {
        {ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, 0},
        {ERROR_SERVICE_REQUEST_TIMEOUT, ERROR_SERVICE_REQUEST_TIMEOUT, 0},
        {ERROR_SUCCESS, kFailureWithoutError, kChecksPerSubstitute},
    };
    // If the substitute were ERROR_SUCCESS, a caller returning it would turn a failure into a
    // success.
    EXPECT_NE(static_cast<DWORD>(ERROR_SUCCESS), kFailureWithoutError);
    // A first argument other than 0 puts the handler at the front of the list, so it sees the
    // print before a handler registered earlier could stop the search.
    PVOID pHandler = AddVectoredExceptionHandler(1, CountDebugPrints);
    ASSERT_NE(nullptr, pHandler);
    for (const Case& c : cases)
    {
        SCOPED_TRACE("last error " + std::to_string(c.dwLastError));
        s_nDebugPrints = 0;
        s_dwWatchedThread = GetCurrentThreadId();
        // Nothing may come between this and LastFailure, since almost any other call could change
        // the value. For the same reason the thread to watch is set before it.
        SetLastError(c.dwLastError);
        DWORD dwFailure = LastFailure();
        s_dwWatchedThread = 0;
        EXPECT_EQ(c.dwExpected, dwFailure);
        EXPECT_EQ(c.nChecks, s_nDebugPrints);
    }
    // The handler is process-wide and has to go before other tests run; the loop has only EXPECT
    // checks, so this line is reached after a failure too.
    RemoveVectoredExceptionHandler(pHandler);
}

// ---------------------------------------------------------------------------------------
// CUniqueHandle: the one holder shape, in its one-line form, with a release that counts and
// fails the test on a value released twice or never handed out.

std::set<int> s_live;
// Counts up across all paths and is never reset, so no value is handed out twice and a late
// release of an old one can't be mistaken for a current one. The first value is 1.
int s_nNext = 0;

// Removing the value from s_live is the release. A value that isn't there was released before or
// never came from NewCounted. The last error is spoiled first, for the paths that check it.
void ReleaseCounted(int v)
{
    SetLastError(ERROR_INVALID_HANDLE);
    if (s_live.erase(v) == 0)
        ADD_FAILURE() << "value " << v << " released twice or never handed out";
}
int NewCounted()
{
    s_live.insert(++s_nNext);
    return s_nNext;
}
using CCounted = CUniqueHandle<int, ReleaseCounted>;

struct HolderPath
{
    const char* name;
    std::function<void()> run;
};

// No row needs an expected count: the set must be empty after each path, which shows leaks, and
// ReleaseCounted reports surplus releases as they happen.
TEST(UniqueHandle, ReleasesEachValueExactlyOnceOnEveryPath)
{
    const HolderPath paths[] = {
        {"empty holder", [] { CCounted h; EXPECT_FALSE(h.IsValid()); }},
        {"destruction", [] { CCounted h(NewCounted()); EXPECT_TRUE(h.IsValid()); }},
        {"Close, then destruction",
         [] {
             CCounted h(NewCounted());
             h.Close();
             EXPECT_FALSE(h.IsValid());
             h.Close();
         }},
        {"Attach frees the value held before",
         [] {
             CCounted h(NewCounted());
             int nOld = h.Get();
             h.Attach(NewCounted());
             EXPECT_EQ(0u, s_live.count(nOld));
         }},
        {"Attach of the value held keeps it",
         [] {
             CCounted h(NewCounted());
             // Had Attach released the value it was given, the destructor would release it again
             // and ReleaseCounted would report that.
             h.Attach(h.Get());
             EXPECT_TRUE(h.IsValid());
         }},
        {"Detach hands the value out",
         [] {
             int nOut = 0;
             {
                 CCounted h(NewCounted());
                 nOut = h.Detach();
                 EXPECT_FALSE(h.IsValid());
             }
             EXPECT_EQ(1u, s_live.count(nOut)) << "released although handed out";
             // Takes the value back into a holder, so that it is released at the end of the path
             // and s_live ends up empty.
             CCounted owner(nOut);
         }},
        {"Put frees the value held before it is overwritten",
         [] {
             CCounted h(NewCounted());
             *h.Put() = NewCounted();
             // The old value has gone and the new one is held. The count is the same whichever
             // side of the assignment above is evaluated first.
             EXPECT_EQ(1u, s_live.size());
         }},
        {"move construction hands the value on, the moved-from holder is empty",
         [] {
             CCounted from(NewCounted());
             int nValue = from.Get();
             CCounted to(std::move(from));
             EXPECT_FALSE(from.IsValid());
             EXPECT_EQ(nValue, to.Get());
             EXPECT_EQ(1u, s_live.count(nValue)) << "released by the move";
         }},
        {"move assignment frees the value held before and takes the other's",
         [] {
             CCounted from(NewCounted());
             CCounted to(NewCounted());
             int nOld = to.Get();
             int nValue = from.Get();
             to = std::move(from);
             EXPECT_EQ(0u, s_live.count(nOld)) << "the old value is not released";
             EXPECT_FALSE(from.IsValid());
             EXPECT_EQ(nValue, to.Get());
         }},
        {"move assignment of an empty holder frees the value held before",
         [] {
             CCounted to(NewCounted());
             CCounted from;
             to = std::move(from);
             EXPECT_FALSE(to.IsValid());
         }},
        {"self-move keeps the value",
         [] {
             CCounted h(NewCounted());
             int nValue = h.Get();
             CCounted& self = h;
             h = std::move(self);
             EXPECT_EQ(nValue, h.Get());
             EXPECT_EQ(1u, s_live.count(nValue));
         }},
        {"release keeps the caller's last error",
         [] {
             CCounted h(NewCounted());
             SetLastError(kMagic);
             h.Close();
             EXPECT_EQ(kMagic, GetLastError());
         }},
        {"move assignment's release keeps the caller's last error",
         [] {
             CCounted to(NewCounted());
             CCounted from(NewCounted());
             SetLastError(kMagic);
             to = std::move(from);
             EXPECT_EQ(kMagic, GetLastError());
         }},
    };
    for (const HolderPath& path : paths)
    {
        SCOPED_TRACE(path.name);
        // A value leaked by one path is forgotten here, so it fails that path alone.
        s_live.clear();
        path.run();
        EXPECT_TRUE(s_live.empty()) << s_live.size() << " value(s) never released";
    }
}

// ---------------------------------------------------------------------------------------
// CRegKey

const char kScratchKey[] = "Software\\TovrinUnitTests";

class RegKeyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Removes what an interrupted earlier run may have left, so that each test starts without
        // old values.
        testsupport::DeleteTree(HKEY_CURRENT_USER, kScratchKey);
        HKEY hKey = NULL;
        // Creating the subkey creates the scratch key above it as well. The subkey is there for
        // the test that opens a key relative to the one it holds.
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, (std::string(kScratchKey) + "\\Sub").c_str(), 0,
                                                 NULL, 0, KEY_ALL_ACCESS, NULL, &hKey, NULL));
        RegCloseKey(hKey);
    }
    void TearDown() override { testsupport::DeleteTree(HKEY_CURRENT_USER, kScratchKey); }

    static void Write(const char* name, DWORD dwType, const void* pData, DWORD cb)
    {
        testsupport::WriteValue(HKEY_CURRENT_USER, kScratchKey, name, dwType, pData, cb);
    }
    // "Value" as a case stores it, after the case before; type 0: no value at all.
    static void StoreValue(DWORD dwType, const void* pData, DWORD cb)
    {
        CRegKeyHandle key;
        // Without the delete, a "missing" case would read the value of the case before it. The
        // result is ignored because there may be no value yet.
        if (RegOpenKeyExA(HKEY_CURRENT_USER, kScratchKey, 0, KEY_SET_VALUE, key.Put()) == ERROR_SUCCESS)
            RegDeleteValueA(key.Get(), "Value");
        // 0 is also the number of REG_NONE, so this helper can't store a value of that type.
        if (dwType != 0)
            Write("Value", dwType, pData, cb);
    }
};

TEST_F(RegKeyTest, OpenKeepsTheHeldKeyOnFailureAndClosesItOnSuccess)
{
    CRegKey key;
    ASSERT_EQ(ERROR_SUCCESS, key.Open(HKEY_CURRENT_USER, kScratchKey, KEY_READ));
    HKEY hFirst = key.Get();
    // Read while the first key is open, so the checks below are relative to one held key: a failed
    // open and a replaced key leave the number unchanged, and Close lowers it by one.
    const DWORD dwHandles = HandleCount();

    EXPECT_EQ(ERROR_FILE_NOT_FOUND, key.Open(HKEY_CURRENT_USER, "Software\\TovrinUnitTests\\Missing", KEY_READ));
    EXPECT_EQ(hFirst, key.Get());
    EXPECT_EQ(ERROR_SUCCESS, RegQueryInfoKeyA(key, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL))
        << "the held key is still open";
    EXPECT_EQ(dwHandles, HandleCount());

    // The parent is the very key the holder is about to replace, so the new one has to be opened
    // before the old one is closed. One handle more and one less leaves the count as it was.
    ASSERT_EQ(ERROR_SUCCESS, key.Open(key, "Sub", KEY_READ));
    EXPECT_EQ(dwHandles, HandleCount()) << "the key held before is closed";

    EXPECT_EQ(ERROR_SUCCESS, key.Close());
    EXPECT_EQ(nullptr, key.Get());
    EXPECT_EQ(dwHandles - 1, HandleCount());
    EXPECT_EQ(ERROR_SUCCESS, key.Close());
}

TEST_F(RegKeyTest, QueryTextCopiesOnlyAWholeTerminatedValue)
{
    struct Case
    {
        const char* name;
        DWORD dwType; // 0: no value written
        const char* data;
        DWORD cbData;
        DWORD cbBuffer;
        LONG expected;
        const char* text; // on success
    };
    // The buffer must have room for the data and for a terminator where the data lack one. "abc"
    // stored as 3 bytes succeeds with a 4-byte buffer and fails with a 3-byte one.
    const Case cases[] = {
        {"fits", REG_SZ, "abc", 4, 16, ERROR_SUCCESS, "abc"},
        {"fits exactly", REG_SZ, "abc", 4, 4, ERROR_SUCCESS, "abc"},
        {"one byte short", REG_SZ, "abcdef", 7, 6, ERROR_MORE_DATA, NULL},
        {"far too small", REG_SZ, "abcdef", 7, 2, ERROR_MORE_DATA, NULL},
        {"no terminator, room for one", REG_SZ, "abc", 3, 4, ERROR_SUCCESS, "abc"},
        {"no terminator, no room", REG_SZ, "abc", 3, 3, ERROR_MORE_DATA, NULL},
        {"empty data", REG_SZ, "", 0, 4, ERROR_SUCCESS, ""},
        {"expandable text is not expanded", REG_EXPAND_SZ, "%TEMP%", 7, 16, ERROR_SUCCESS, "%TEMP%"},
        // The type is not looked at: whoever asks only whether the value is there gets success.
        {"a DWORD's bytes", REG_DWORD, "abc", 4, 16, ERROR_SUCCESS, "abc"},
        {"a DWORD without a zero byte gets a terminator", REG_DWORD, "\x01\x02\x03\x04", 4, 16, ERROR_SUCCESS,
         "\x01\x02\x03\x04"},
        {"binary bytes", REG_BINARY, "abc", 4, 16, ERROR_SUCCESS, "abc"},
        {"empty binary", REG_BINARY, "", 0, 4, ERROR_SUCCESS, ""},
        {"binary without room for a terminator", REG_BINARY, "abcd", 4, 4, ERROR_MORE_DATA, NULL},
        {"a multi-string up to its first terminator", REG_MULTI_SZ, "a\0b\0", 5, 16, ERROR_SUCCESS, "a"},
        {"missing", 0, NULL, 0, 16, ERROR_FILE_NOT_FOUND, NULL},
    };
    const unsigned char kPattern = 0xCC;
    CRegKey key;
    ASSERT_EQ(ERROR_SUCCESS, key.Open(HKEY_CURRENT_USER, kScratchKey, KEY_READ | KEY_SET_VALUE));
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        StoreValue(c.dwType, c.data, c.cbData);

        // Larger than the 16 bytes the cases claim at most, so a write past the claimed size lands
        // on the pattern and is found below instead of damaging the stack.
        char buffer[32];
        memset(buffer, kPattern, sizeof(buffer));
        DWORD cbCount = c.cbBuffer;
        EXPECT_EQ(c.expected, key.QueryValue(buffer, "Value", &cbCount));
        // Stays 0 after a failure, and the loop below then demands that the whole buffer is
        // untouched, with no partial copy.
        size_t cbWritten = 0;
        if (c.expected == ERROR_SUCCESS)
        {
            EXPECT_STREQ(c.text, buffer);
            // Bytes copied, terminator included: the data, and one more where they lacked it.
            DWORD cbExpected = c.cbData > 0 && c.data[c.cbData - 1] == '\0' ? c.cbData : c.cbData + 1;
            // Three unterminated bytes count as 4, and empty data as 1. The multi-string counts as
            // 5 because all its bytes are copied, although the text comparison stops at its first
            // zero.
            EXPECT_EQ(cbExpected, cbCount);
            cbWritten = cbCount;
        }
        else
        {
            EXPECT_EQ(c.cbBuffer, cbCount) << "the count is left as it was";
        }
        for (size_t i = cbWritten; i < sizeof(buffer); ++i)
        {
            // The cast is needed where char is signed: the byte 0xCC would be -52 there and never
            // equal the pattern.
            if (static_cast<unsigned char>(buffer[i]) != kPattern)
            {
                ADD_FAILURE() << "byte " << i << " of the buffer was written";
                break;
            }
        }
    }
}

TEST_F(RegKeyTest, QueryDwordAcceptsOnlyADwordOfAtMostFourBytes)
{
    struct Case
    {
        const char* name;
        DWORD dwType; // 0: no value written
        const char* data;
        DWORD cbData;
        bool bSucceeds;
        DWORD dwValue;
    };
    // Registry DWORDs are stored low byte first, so the bytes 01 02 03 read as 0x030201. The type
    // is checked as well as the size: four bytes of REG_BINARY are refused.
    const Case cases[] = {
        {"REG_DWORD", REG_DWORD, "\x0F\0\0\0", 4, true, 15},
        // Read as bytes, "15" with its terminator would be 13617 minutes.
        {"REG_SZ \"15\"", REG_SZ, "15", 3, false, 0},
        {"REG_SZ \"15\" without terminator", REG_SZ, "15", 2, false, 0},
        {"REG_BINARY of 4 bytes", REG_BINARY, "\x0F\0\0\0", 4, false, 0},
        {"REG_BINARY of 8 bytes", REG_BINARY, "\x0F\0\0\0\0\0\0\0", 8, false, 0},
        // Shorter data are the low-order bytes; the others are 0.
        {"REG_DWORD of 2 bytes", REG_DWORD, "\x0F\x01", 2, true, 0x010F},
        {"REG_DWORD of 1 byte", REG_DWORD, "\xFF", 1, true, 0xFF},
        {"REG_DWORD of 3 bytes", REG_DWORD, "\x01\x02\x03", 3, true, 0x030201},
        {"REG_DWORD of no bytes", REG_DWORD, "", 0, true, 0},
        {"REG_DWORD of 5 bytes", REG_DWORD, "\x0F\0\0\0\0", 5, false, 0},
        {"REG_DWORD_BIG_ENDIAN", REG_DWORD_BIG_ENDIAN, "\0\0\0\x0F", 4, false, 0},
        {"missing", 0, NULL, 0, false, 0},
    };
    // No case expects this value, so finding it after a failure shows that the caller's variable
    // was left alone. After a short DWORD it shows whether the upper bytes were really set to 0.
    const DWORD kUntouched = 0xDEADBEEF;
    CRegKey key;
    ASSERT_EQ(ERROR_SUCCESS, key.Open(HKEY_CURRENT_USER, kScratchKey, KEY_READ | KEY_SET_VALUE));
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        StoreValue(c.dwType, c.data, c.cbData);
        DWORD dw = kUntouched;
        LONG lRes = key.QueryValue(dw, "Value");
        if (c.bSucceeds)
        {
            EXPECT_EQ(ERROR_SUCCESS, lRes);
            EXPECT_EQ(c.dwValue, dw);
        }
        else
        {
            // Only the fact of failure is fixed here, not the code, which may differ between a
            // wrong type, a wrong size and a missing value.
            EXPECT_NE(ERROR_SUCCESS, lRes);
            EXPECT_EQ(kUntouched, dw);
        }
    }
}

TEST_F(RegKeyTest, SetValueWritesTextWithItsTerminatorAndDeleteValueRemovesIt)
{
    CRegKey key;
    ASSERT_EQ(ERROR_SUCCESS, key.Open(HKEY_CURRENT_USER, kScratchKey, KEY_WRITE));
    // The text comes first and the value's name second; both are strings, so the compiler won't
    // notice a swap.
    EXPECT_EQ(ERROR_SUCCESS, key.SetValue("TovrinGenerateSBInvSVC", "LocalService"));
    EXPECT_EQ(ERROR_SUCCESS, key.SetValue("", "Empty"));

    testsupport::RawValue value = testsupport::ReadRaw(HKEY_CURRENT_USER, kScratchKey, "LocalService");
    ASSERT_TRUE(value.bPresent);
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), value.dwType);
    // The text has 22 characters; the length 23 takes the literal's terminator into the expected
    // bytes, so a value stored without it would fail.
    EXPECT_EQ(std::string("TovrinGenerateSBInvSVC", 23), value.data);
    value = testsupport::ReadRaw(HKEY_CURRENT_USER, kScratchKey, "Empty");
    ASSERT_TRUE(value.bPresent);
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), value.dwType);
    EXPECT_EQ(std::string(1, '\0'), value.data);

    EXPECT_EQ(ERROR_SUCCESS, key.DeleteValue("LocalService"));
    EXPECT_FALSE(testsupport::ReadRaw(HKEY_CURRENT_USER, kScratchKey, "LocalService").bPresent);
    EXPECT_TRUE(testsupport::ReadRaw(HKEY_CURRENT_USER, kScratchKey, "Empty").bPresent);
    // Deleting a value that is no longer there passes the registry's error on instead of reporting
    // success.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, key.DeleteValue("LocalService"));
}

// ---------------------------------------------------------------------------------------
// CModulePath

TEST(ModulePath, HoldsTheWholePathOfAModule)
{
    char szExpected[4096];
    DWORD cch = GetModuleFileNameA(NULL, szExpected, sizeof(szExpected));
    ASSERT_GT(cch, 0u);

    CModulePathA path;
    ASSERT_EQ(ERROR_SUCCESS, path.Load(NULL));
    EXPECT_STREQ(szExpected, path.Get());
    std::string text(path.Get());
    ASSERT_GT(text.size(), 3u);
    EXPECT_EQ(":\\", text.substr(1, 2)) << "a full path";
    // The name of the test program as it is built. Renaming the build target means changing this
    // text too; the comparison ignores case.
    const std::string kName = "\\platform_unit_tests.exe";
    ASSERT_GT(text.size(), kName.size());
    EXPECT_EQ(0, lstrcmpiA(kName.c_str(), text.substr(text.size() - kName.size()).c_str())) << text;

    CModulePathW pathW;
    ASSERT_EQ(ERROR_SUCCESS, pathW.Load(GetModuleHandleA("kernel32.dll")));
    std::wstring textW(pathW.Get());
    // 13 is the length of "\kernel32.dll", so the cut below can't start before the beginning of
    // the text.
    ASSERT_GT(textW.size(), 13u);
    EXPECT_EQ(0, lstrcmpiW(L"\\kernel32.dll", textW.substr(textW.size() - 13).c_str()));

    // A failed load leaves the holder empty, also after an earlier success.
    EXPECT_NE(static_cast<DWORD>(ERROR_SUCCESS), path.Load(reinterpret_cast<HMODULE>(static_cast<INT_PTR>(0x10))));
    EXPECT_EQ(nullptr, path.Get());
}

// A module whose path has s_cchFakePath characters, cut to the buffer as the platform cuts it;
// with s_cchFakePath 0 the call fails and leaves the last error at 0. No file system here
// takes paths that long, so the platform's own call cannot show it.
DWORD s_cchFakePath = 0;
// Stands in for the platform's call. With a 260-character buffer, a path of 259 fits and returns
// 259; a path of 260 is cut, its last character replaced by the terminator, and 260 comes back,
// the sign that a larger buffer is needed.
DWORD FakeModuleFileName(HMODULE, char* psz, DWORD cch)
{
    if (s_cchFakePath == 0)
    {
        SetLastError(ERROR_SUCCESS);
        return 0;
    }
    DWORD cchCopied = s_cchFakePath < cch ? s_cchFakePath : cch;
    memset(psz, 'p', cchCopied);
    if (cchCopied < cch)
        psz[cchCopied] = '\0';
    else
    {
        psz[cch - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
    }
    return cchCopied;
}

// Goes through lengths on both sides of the limits: with its terminator, a path of MAX_PATH - 1
// characters just fills a buffer of MAX_PATH. Past 32767 characters Load must give up with an
// error instead of growing further.
TEST(ModulePath, GrowsToTheLongestPathThePlatformHasAndNoFurther)
{
    struct Case
    {
        DWORD cchPath;
        DWORD dwExpected;
    };
    const Case cases[] = {
        {MAX_PATH - 1, ERROR_SUCCESS},
        {MAX_PATH, ERROR_SUCCESS},
        {16639, ERROR_SUCCESS},
        {16640, ERROR_SUCCESS},
        {32767, ERROR_SUCCESS}, // the longest there is
        {32768, ERROR_FILENAME_EXCED_RANGE},
        {0, kFailureWithoutError}, // a failure that sets no error is still a failure
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE("path of " + std::to_string(c.cchPath) + " characters");
        // Passed through a static because the fake has the platform call's parameters, with none
        // left for a length.
        s_cchFakePath = c.cchPath;
        CModulePathA path;
        EXPECT_EQ(c.dwExpected, path.Load(NULL, FakeModuleFileName));
        if (c.dwExpected == ERROR_SUCCESS)
        {
            ASSERT_NE(nullptr, path.Get());
            // Compares every character and the length, so a cut path left from a smaller buffer
            // would fail.
            EXPECT_EQ(std::string(c.cchPath, 'p'), path.Get());
        }
        else
        {
            // A cut path must not be left in the holder, where a caller that ignored the error
            // could use it as if it were whole.
            EXPECT_EQ(nullptr, path.Get());
        }
    }
}
} // namespace
