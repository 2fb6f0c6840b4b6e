#include "TracedBoxes.h"

#include "WineTrace.h"

namespace testsupport
{
TracedRun RunWithBoxes(const std::string& commandLine, DWORD dwTimeoutMs, const char* pszDesktop)
{
    // The prefix's RelayInclude setting limits the relay trace to user32.MessageBoxA.
    const std::vector<std::string> relayEnv = {"WINEDEBUG=-all,+relay"};
    TracedRun run;
    size_t mark = TraceMark();
    run.result = RunProcess(commandLine, dwTimeoutMs, relayEnv, pszDesktop);
    // Lines like: 0024:Call user32.MessageBoxA(00000000,0040a000 "text",0040b000 "caption",00000000) ret=...
    for (const std::string& line : TraceLinesSince(mark))
    {
        // Every process with the relay trace on names its filter first.
        if (line.find("RelayInclude") != std::string::npos)
            run.bTraced = true;
        if (line.find("Call user32.MessageBoxA(") == std::string::npos)
            continue;
        std::vector<std::string> strings = QuotedStrings(line);
        if (strings.size() >= 2)
            run.boxes.push_back({strings[0], strings[1]});
    }
    return run;
}
} // namespace testsupport
