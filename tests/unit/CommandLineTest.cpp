/*
 * Checks how a command line is turned into the host's operation. A table drives ParseCommandLine
 * through switches, paths and near misses, and a second test pins down FindSwitch, the search for
 * the text behind a separator.
 */
#include <gtest/gtest.h>

#include "service/CommandLine.h"
#include "service/ServiceHost.h"

namespace
{
struct CommandLineCase
{
    const char* commandLine;
    HostCommand expected;
};

// Separators inside the path are part of the test: the hyphen in my-tools must neither count as a
// switch nor hide the real one behind it. Unknown, empty and absent switches all fall back to
// HostCommandRun.
const CommandLineCase kCommandLineCases[] = {
    {"C:\\svc\\TovrinGenerateSBInvSVC.EXE -RegServer", HostCommandRegServer},
    {"C:\\svc\\TovrinGenerateSBInvSVC.EXE /regserver", HostCommandRegServer},
    {"C:\\svc\\TovrinGenerateSBInvSVC.EXE -REGSERVER", HostCommandRegServer},
    {"C:\\svc\\TovrinGenerateSBInvSVC.EXE -UnregServer", HostCommandUnregServer},
    {"C:\\svc\\TovrinGenerateSBInvSVC.EXE /UNREGSERVER", HostCommandUnregServer},
    {"C:\\svc\\TovrinGenerateSBInvSVC.EXE -Service", HostCommandService},
    {"C:\\svc\\TovrinGenerateSBInvSVC.EXE /service", HostCommandService},
    // A trailing blank: nothing may follow a switch.
    {"C:\\svc\\TovrinGenerateSBInvSVC.EXE -RegServer ", HostCommandRun},
    // Only the last of two switches can count.
    {"C:\\svc\\TovrinGenerateSBInvSVC.EXE -RegServer -Service", HostCommandService},
    {"C:\\svc\\TovrinGenerateSBInvSVC.EXE -Service -RegServer", HostCommandRegServer},
    {"\"C:\\Program Files\\Svc\\TovrinGenerateSBInvSVC.EXE\" -Service", HostCommandService},
    {"C:\\my-tools\\TovrinGenerateSBInvSVC.EXE -UnregServer", HostCommandUnregServer},
    {"C:\\my-tools\\TovrinGenerateSBInvSVC.EXE", HostCommandRun},
    {"C:\\svc\\TovrinGenerateSBInvSVC.EXE -Install", HostCommandRun},
    {"C:\\svc\\TovrinGenerateSBInvSVC.EXE", HostCommandRun},
    {"C:\\svc\\TovrinGenerateSBInvSVC.EXE -", HostCommandRun},
    {"", HostCommandRun},
};

TEST(CommandLine, ChoosesTheOperation)
{
    // The brackets in the message make a trailing blank visible when a case fails.
    for (const CommandLineCase& c : kCommandLineCases)
        EXPECT_EQ(c.expected, ParseCommandLine(c.commandLine)) << "command line: [" << c.commandLine << "]";
}

TEST(CommandLine, FindSwitchReturnsThePositionAfterTheFirstSeparator)
{
    // The separators are at 1 and 3, so the results are text + 2 and text + 4. Searching on from a
    // result finds the next separator; "c" has none left.
    const char text[] = "a/b-c";
    EXPECT_EQ(text + 2, FindSwitch(text, "-/"));
    EXPECT_EQ(text + 4, FindSwitch(text + 2, "-/"));
    EXPECT_EQ(nullptr, FindSwitch(text + 4, "-/"));
    EXPECT_EQ(nullptr, FindSwitch("", "-/"));
    EXPECT_EQ(nullptr, FindSwitch(nullptr, "-/"));
}
} // namespace
