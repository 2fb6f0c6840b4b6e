/*
 * Reads text that another process may still be appending to. ReadFileText takes the bytes from an
 * offset to the current end, and SplitLines cuts them into finished lines; ReadLines chains the
 * two, so a file that cannot be opened gives no lines.
 */
#include "TextFile.h"

#include <windows.h>

#include "Holders.h"

namespace testsupport
{
std::string ReadFileText(const std::string& path, size_t nFrom)
{
    std::string text;
    // Sharing must allow writing, or the open fails while the writer still has the file open.
    CFileHandle file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 NULL, OPEN_EXISTING, 0, NULL));
    if (!file.IsValid())
        return text;
    LARGE_INTEGER pos;
    pos.QuadPart = static_cast<LONGLONG>(nFrom);
    if (!SetFilePointerEx(file.Get(), pos, NULL, FILE_BEGIN))
        return text;
    char buffer[65536];
    DWORD cbRead = 0;
    while (ReadFile(file.Get(), buffer, sizeof(buffer), &cbRead, NULL) && cbRead > 0)
        text.append(buffer, cbRead);
    return text;
}

std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    for (size_t pos = 0, end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1)
    {
        size_t cch = end - pos;
        // "one\r\ntwo\nthr" gives "one" and "two"; an empty line stays as an empty string.
        if (cch > 0 && text[end - 1] == '\r')
            --cch;
        lines.push_back(text.substr(pos, cch));
    }
    return lines;
}

std::vector<std::string> ReadLines(const std::string& path)
{
    return SplitLines(ReadFileText(path));
}

std::string TempFilePath(const char* pszPrefix)
{
    char dir[MAX_PATH];
    char path[MAX_PATH];
    GetTempPathA(sizeof(dir), dir);
    GetTempFileNameA(dir, pszPrefix, 0, path);
    // GetTempFileName creates the file; the callers want only a fresh name.
    DeleteFileA(path);
    return path;
}
} // namespace testsupport
