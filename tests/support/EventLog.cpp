#include "EventLog.h"

#include "WineTrace.h"

namespace testsupport
{
std::vector<std::string> EventMessages(size_t mark)
{
    // Lines like: 0114:trace:eventlog:ReportEventW L"the message text"
    std::vector<std::string> messages;
    for (const std::string& line : TraceLinesSince(mark))
    {
        if (line.find(":trace:eventlog:ReportEventW L\"") == std::string::npos)
            continue;
        std::vector<std::string> strings = QuotedStrings(line);
        messages.push_back(strings.empty() ? std::string() : strings[0]);
    }
    return messages;
}

int WaitForEventMessage(const std::string& text, size_t nFrom, DWORD dwTimeoutMs)
{
    DWORD dwStart = GetTickCount();
    for (;;)
    {
        std::vector<std::string> messages = EventMessages();
        for (size_t i = nFrom; i < messages.size(); ++i)
        {
            if (messages[i] == text)
                return static_cast<int>(i);
        }
        if (GetTickCount() - dwStart >= dwTimeoutMs)
            return -1;
        Sleep(200);
    }
}
} // namespace testsupport
