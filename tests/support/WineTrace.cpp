/*
 * Gives tests the part of the trace log written after a chosen moment. A mark is the log's size in
 * bytes at that moment, and reading later starts at that offset. QuotedStrings then takes the
 * arguments out of a single line.
 */
#include "WineTrace.h"

#include <windows.h>

#include "Processes.h"
#include "TextFile.h"

namespace testsupport
{
namespace
{
std::string TracePath()
{
    return EnvText("TEST_TRACE_LOG");
}

// The character an escape stands for, or 0 when Wine wrote it as it is meant to be read.
char Unescaped(char ch)
{
    switch (ch)
    {
    case '\\': return '\\';
    case '"': return '"';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    }
    return 0;
}
} // namespace

size_t TraceMark()
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    // With no log to measure the mark is 0, so a later read takes the log from its start.
    if (!GetFileAttributesExA(TracePath().c_str(), GetFileExInfoStandard, &data))
        return 0;
    return static_cast<size_t>((static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
}

std::string TraceTextSince(size_t mark)
{
    std::string path = TracePath();
    return path.empty() ? std::string() : ReadFileText(path, mark);
}

std::vector<std::string> TraceLinesSince(size_t mark)
{
    return SplitLines(TraceTextSince(mark));
}

std::vector<std::string> QuotedStrings(const std::string& line)
{
    std::vector<std::string> strings;
    // After each string q stands on its closing quote, so the search resumes one past it.
    for (size_t q = line.find('"'); q != std::string::npos; q = line.find('"', q + 1))
    {
        std::string text;
        for (++q; q < line.size() && line[q] != '"'; ++q)
        {
            if (line[q] == '\\' && q + 1 < line.size())
            {
                // For \x41 the result is 0: the backslash and the x are both kept, and 41 follows
                // as plain text.
                char ch = Unescaped(line[++q]);
                if (ch == 0)
                    text += '\\';
                text += ch != 0 ? ch : line[q];
            }
            else
            {
                text += line[q];
            }
        }
        strings.push_back(text);
    }
    return strings;
}
} // namespace testsupport
