/*
 * Checks what the executable carries besides code: its version resource, message table and type
 * library, each read through Windows calls and compared with fixed expectations. The version block
 * is looked at in two ways: VerQueryValue shows what a reader gets, while ParseNode walks the raw
 * bytes to show order, lengths and terminators that a query hides. Both string tests take their
 * expectations from kStringEntries. The tests share no mutable state, so they can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <oleauto.h>

#include "support/Expected.h"
#include "support/Processes.h"

// The executable's file properties and type library, read back through the platform.

namespace
{
// ASCII text as a wide string.
std::wstring Wide(const std::string& text)
{
    // Widens one char at a time with no code page conversion, so it is right only for ASCII.
    return std::wstring(text.begin(), text.end());
}

std::wstring ProductExeW()
{
    return Wide(testsupport::ProductExe());
}

std::vector<BYTE> VersionBlock()
{
    std::wstring exe = ProductExeW();
    DWORD dwHandle = 0;
    DWORD cb = GetFileVersionInfoSizeW(exe.c_str(), &dwHandle);
    std::vector<BYTE> block(cb);
    // An empty block is the one failure signal, which is why callers assert on it before they
    // query or parse.
    if (cb == 0 || !GetFileVersionInfoW(exe.c_str(), 0, cb, block.data()))
        block.clear();
    return block;
}

TEST(FileProperties, FixedPart)
{
    std::vector<BYTE> block = VersionBlock();
    ASSERT_FALSE(block.empty());
    VS_FIXEDFILEINFO* pFixed = nullptr;
    UINT cb = 0;
    // The query returns a pointer into block rather than a copy, so pFixed is valid only while
    // block lives and is not freed.
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&pFixed), &cb));
    ASSERT_EQ(sizeof(VS_FIXEDFILEINFO), cb);
    EXPECT_EQ(0xFEEF04BDu, pFixed->dwSignature);
    // Each DWORD packs two version parts, the high word first: 0x00010000 is 1 and 0, and
    // 0x00000001 below is 0 and 1, giving 1.0.0.1. The version strings in kStringEntries are
    // stored separately and hold 2.2.210.1.
    EXPECT_EQ(0x00010000u, pFixed->dwFileVersionMS); // 1.0
    EXPECT_EQ(0x00000001u, pFixed->dwFileVersionLS); // .0.1
    EXPECT_EQ(0x00010000u, pFixed->dwProductVersionMS);
    EXPECT_EQ(0x00000001u, pFixed->dwProductVersionLS);
    EXPECT_EQ(0x3Fu, pFixed->dwFileFlagsMask);
    EXPECT_EQ(static_cast<DWORD>(VS_FF_DEBUG), pFixed->dwFileFlags);
    EXPECT_EQ(static_cast<DWORD>(VOS__WINDOWS32), pFixed->dwFileOS);
    EXPECT_EQ(static_cast<DWORD>(VFT_APP), pFixed->dwFileType);
    EXPECT_EQ(0u, pFixed->dwFileSubtype);
    EXPECT_EQ(0u, pFixed->dwFileDateMS);
    EXPECT_EQ(0u, pFixed->dwFileDateLS);
}

TEST(FileProperties, OneTranslation)
{
    std::vector<BYTE> block = VersionBlock();
    ASSERT_FALSE(block.empty());
    WORD* pPairs = nullptr;
    UINT cb = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&pPairs), &cb));
    // One translation is two WORDs, language then code page; a second pair would make this 8.
    // Written as hex, the pair gives the string table's name, 040904b0.
    ASSERT_EQ(4u, cb);
    EXPECT_EQ(0x0409, pPairs[0]);
    EXPECT_EQ(0x04B0, pPairs[1]);
}

struct StringEntry
{
    const char* key;
    const char* value;
};

// The order matters: StringTableAsStored matches entries by index, so a new string belongs at the
// position it has in the resource. The lookup by key does not depend on it.
const StringEntry kStringEntries[] = {
    {"Comments", ""},
    {"CompanyName", ""},
    {"FileDescription", "TovrinGenerateSBInvSVC Module"},
    {"FileVersion", "2.2.210.1"},
    {"InternalName", expect::kModuleName},
    {"LegalTrademarks", ""},
    {"OLESelfRegister", ""},
    {"OriginalFilename", expect::kExeName},
    {"PrivateBuild", ""},
    {"ProductName", "Orvanta"},
    {"ProductVersion", "2.2.210.1"},
    {"SpecialBuild", ""},
};

// What the platform answers for each key, in the narrow form a file-properties reader uses.
TEST(FileProperties, StringEntriesThroughTheQuery)
{
    std::string exe = testsupport::ProductExe();
    DWORD dwHandle = 0;
    DWORD cb = GetFileVersionInfoSizeA(exe.c_str(), &dwHandle);
    ASSERT_NE(0u, cb);
    std::vector<BYTE> block(cb);
    ASSERT_TRUE(GetFileVersionInfoA(exe.c_str(), 0, cb, block.data()));
    for (const StringEntry& entry : kStringEntries)
    {
        std::string path = std::string("\\StringFileInfo\\040904b0\\") + entry.key;
        char* pszValue = nullptr;
        UINT cch = 0;
        ASSERT_TRUE(VerQueryValueA(block.data(), path.c_str(), reinterpret_cast<void**>(&pszValue), &cch))
            << entry.key;
        // The std::string stops at the first NUL, so surplus terminators or text behind one go
        // unnoticed here; StringTableAsStored covers those.
        EXPECT_EQ(entry.value, std::string(pszValue)) << entry.key;
    }
}

// One node of the version block: length, value length, type, key, value, children.
struct VersionNode
{
    std::wstring key;
    WORD wType = 0;
    WORD wValueLength = 0;
    // Points into the parsed block, which must outlive the node.
    const BYTE* pValue = nullptr;
    std::vector<VersionNode> children;
};

size_t Align4(size_t n)
{
    // Rounds up to a multiple of 4: 38 becomes 40, and 40 stays 40. Offsets count from the start
    // of the block, where the root node lies.
    return (n + 3) & ~static_cast<size_t>(3);
}

// Parses the node at offset within [0, end); false when the lengths do not add up.
bool ParseNode(const BYTE* pBase, size_t offset, size_t end, VersionNode* pNode, size_t* pNodeEnd)
{
    // The header is three WORDs, 6 bytes. The node passed in must be fresh, because key and
    // children are appended to; after a false return it may be partly filled.
    if (offset + 6 > end)
        return false;
    WORD wLength = *reinterpret_cast<const WORD*>(pBase + offset);
    pNode->wValueLength = *reinterpret_cast<const WORD*>(pBase + offset + 2);
    pNode->wType = *reinterpret_cast<const WORD*>(pBase + offset + 4);
    size_t nodeEnd = offset + wLength;
    // The minimum length also keeps the child loop moving: a child of length 0 would end where it
    // began and be parsed for ever. The upper bound keeps a child inside its parent.
    if (wLength < 6 || nodeEnd > end)
        return false;
    size_t pos = offset + 6;
    while (pos + 2 <= nodeEnd && *reinterpret_cast<const WCHAR*>(pBase + pos) != 0)
    {
        pNode->key += *reinterpret_cast<const WCHAR*>(pBase + pos);
        pos += 2;
    }
    // Skips the key's terminator, then the padding. For the root, 6 bytes of header and 15
    // characters of VS_VERSION_INFO reach 36, the terminator 38, and the value starts at 40.
    pos = Align4(pos + 2);
    // Text values count characters, binary ones bytes.
    size_t cbValue = pNode->wType == 1 ? pNode->wValueLength * 2u : pNode->wValueLength;
    // A key that ran to the node's end without a terminator has pushed pos past nodeEnd and is
    // rejected here too.
    if (pos + cbValue > nodeEnd)
        return false;
    pNode->pValue = pBase + pos;
    pos = Align4(pos + cbValue);
    // Whatever follows the value must parse as children, so leftover bytes either fail the parse
    // or show up as an extra child.
    while (pos < nodeEnd)
    {
        VersionNode child;
        size_t childEnd = 0;
        if (!ParseNode(pBase, pos, nodeEnd, &child, &childEnd))
            return false;
        pNode->children.push_back(child);
        // A node's length need not include the padding behind it. After the last child the
        // rounding may step past nodeEnd, which simply ends the loop.
        pos = Align4(childEnd);
    }
    *pNodeEnd = nodeEnd;
    return true;
}

// The block as stored: every entry in order, each value with exactly one terminator, no
// stray NUL inside, and nothing else in the block.
TEST(FileProperties, StringTableAsStored)
{
    std::vector<BYTE> block = VersionBlock();
    ASSERT_FALSE(block.empty());
    VersionNode root;
    size_t rootEnd = 0;
    // The root's own length bounds the parse, not block.size(), since the size the platform asks
    // for can exceed the stored resource.
    WORD wRootLength = *reinterpret_cast<const WORD*>(block.data());
    ASSERT_TRUE(ParseNode(block.data(), 0, wRootLength, &root, &rootEnd));
    EXPECT_EQ(L"VS_VERSION_INFO", root.key);
    EXPECT_EQ(sizeof(VS_FIXEDFILEINFO), root.wValueLength);
    ASSERT_EQ(2u, root.children.size());
    EXPECT_EQ(L"StringFileInfo", root.children[0].key);
    EXPECT_EQ(L"VarFileInfo", root.children[1].key);

    const VersionNode& stringFileInfo = root.children[0];
    ASSERT_EQ(1u, stringFileInfo.children.size());
    const VersionNode& table = stringFileInfo.children[0];
    EXPECT_EQ(L"040904b0", table.key);
    // Has to be an ASSERT: the loop indexes kStringEntries by the table's count.
    ASSERT_EQ(sizeof(kStringEntries) / sizeof(kStringEntries[0]), table.children.size());
    for (size_t i = 0; i < table.children.size(); ++i)
    {
        const VersionNode& entry = table.children[i];
        const std::string key(kStringEntries[i].key);
        const std::string expected(kStringEntries[i].value);
        EXPECT_EQ(std::wstring(key.begin(), key.end()), entry.key) << "entry " << i;
        EXPECT_EQ(1, entry.wType) << key;
        // The stored length counts the terminator: "Orvanta" gives 8, an empty string 1. Stopping
        // on a mismatch keeps the text reads below within the expected length.
        ASSERT_EQ(expected.size() + 1, entry.wValueLength) << key;
        const WCHAR* pText = reinterpret_cast<const WCHAR*>(entry.pValue);
        // Built with an explicit length, so a NUL inside the text makes the comparison fail
        // instead of cutting it short.
        EXPECT_EQ(std::wstring(expected.begin(), expected.end()), std::wstring(pText, expected.size())) << key;
        EXPECT_EQ(0, pText[expected.size()]) << key;
        EXPECT_TRUE(entry.children.empty()) << key;
    }

    const VersionNode& varFileInfo = root.children[1];
    ASSERT_EQ(1u, varFileInfo.children.size());
    EXPECT_EQ(L"Translation", varFileInfo.children[0].key);
    EXPECT_EQ(4u, varFileInfo.children[0].wValueLength);
}

// Read back the way an event viewer shows an event of the service (event id 0, the message as
// its one insertion string): message 0 of the executable's table, loaded as a data file, comes
// out as the message itself, with nothing before or after it.
TEST(EventMessages, MessageZeroIsTheEventsOneStringAndNothingElse)
{
    HMODULE hExe = LoadLibraryExW(ProductExeW().c_str(), NULL, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(nullptr, hExe) << GetLastError();
    const std::string messages[] = {expect::StartMessage(15), expect::kServiceStopped, expect::kCreateFailed,
                                    expect::kRunFailed, expect::kBadServiceRequest};
    for (const std::string& message : messages)
    {
        SCOPED_TRACE(message);
        std::wstring text = Wide(message);
        // With FORMAT_MESSAGE_ARGUMENT_ARRAY the arguments are an array of DWORD_PTR, not a real
        // va_list, hence the cast in the call. The array holds only a pointer, so text must stay
        // alive until the call returns.
        DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(text.c_str())};
        WCHAR* pszFormatted = nullptr;
        DWORD cch = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                       FORMAT_MESSAGE_ARGUMENT_ARRAY,
                                   hExe, 0, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                   reinterpret_cast<LPWSTR>(&pszFormatted), 0, reinterpret_cast<va_list*>(args));
        ASSERT_NE(0u, cch) << GetLastError();
        // cch leaves out the terminator, so a line break added by the message table would make the
        // strings differ.
        EXPECT_EQ(text, std::wstring(pszFormatted, cch));
        // FORMAT_MESSAGE_ALLOCATE_BUFFER has the system allocate the text, a new buffer on each
        // pass, which the caller frees with LocalFree.
        LocalFree(pszFormatted);
    }
    FreeLibrary(hExe);
}

TEST(TypeLibrary, LoadsFromTheExecutableWithItsAttributes)
{
    ITypeLib* pTypeLib = nullptr;
    ASSERT_EQ(S_OK, LoadTypeLib(ProductExeW().c_str(), &pTypeLib));
    EXPECT_EQ(0u, pTypeLib->GetTypeInfoCount());

    TLIBATTR* pAttr = nullptr;
    ASSERT_EQ(S_OK, pTypeLib->GetLibAttr(&pAttr));
    const GUID kLibId = {0xdbd0989c, 0x40a5, 0x481e, {0xa1, 0x70, 0x13, 0x3a, 0x71, 0xd3, 0xa9, 0x5e}};
    EXPECT_TRUE(IsEqualGUID(kLibId, pAttr->guid));
    EXPECT_EQ(0u, pAttr->lcid);
    EXPECT_EQ(SYS_WIN32, pAttr->syskind);
    EXPECT_EQ(1, pAttr->wMajorVerNum);
    EXPECT_EQ(0, pAttr->wMinorVerNum);
    // Wine's loader adds the disk-image flag by itself; the file's own flags, 0, are checked
    // in the file's header by the independent reader.
    EXPECT_EQ(0, pAttr->wLibFlags & ~LIBFLAG_FHASDISKIMAGE);
    // The attributes belong to the library and go back through it, so this must come before
    // Release.
    pTypeLib->ReleaseTLibAttr(pAttr);

    BSTR bstrName = nullptr;
    BSTR bstrDoc = nullptr;
    // Starts at a value other than the expected 0, so the check below shows that the call really
    // wrote it.
    DWORD dwHelpContext = 0xFFFFFFFF;
    BSTR bstrHelpFile = nullptr;
    // Index -1 asks for the documentation of the library itself instead of one of its types.
    ASSERT_EQ(S_OK, pTypeLib->GetDocumentation(-1, &bstrName, &bstrDoc, &dwHelpContext, &bstrHelpFile));
    // A null BSTR stands for an empty string; without the fallback, a null pointer would be
    // compared as text.
    EXPECT_EQ(Wide(expect::kTypeLibName), bstrName != nullptr ? bstrName : L"");
    EXPECT_EQ(Wide(expect::kTypeLibHelpString), bstrDoc != nullptr ? bstrDoc : L"");
    EXPECT_EQ(0u, dwHelpContext);
    EXPECT_EQ(nullptr, bstrHelpFile);
    // The caller owns the returned strings. SysFreeString accepts NULL, so the help file that is
    // expected to be absent needs no check.
    SysFreeString(bstrName);
    SysFreeString(bstrDoc);
    SysFreeString(bstrHelpFile);
    pTypeLib->Release();
}
} // namespace
