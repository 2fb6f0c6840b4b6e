/*
 * Gives the constants declared in Expected.h their single definition, along with two helpers that
 * build messages from them. A const at namespace scope is private to its file unless it was
 * declared extern first, so other files can link to these only because the header is included
 * here. Registry paths omit their root, which callers pass separately. The helpers nest:
 * StartMessage makes the text and Line adds the line end that stand-alone output carries.
 */
#include "Expected.h"

namespace expect
{
const char kServiceName[] = "Marl Orvanta Generate Self Billed Invoice Service";
const char kModuleName[] = "TovrinGenerateSBInvSVC";
const char kExeName[] = "TovrinGenerateSBInvSVC.EXE";

const char kAppIdsKey[] = "AppID";
const char kAppIdText[] = "{E48A537A-684D-41A2-8D8A-445D3FBEA10A}";
// Repeats the identity of kAppIdText inside a literal of its own, so the two have to change
// together.
const char kAppIdKey[] = "AppID\\{E48A537A-684D-41A2-8D8A-445D3FBEA10A}";
const char kExeAppIdKey[] = "AppID\\TovrinGenerateSBInvSVC.EXE";
const char kTypeLibKey[] = "TypeLib\\{DBD0989C-40A5-481E-A170-133A71D3A95E}";
const char kTypeLibHelpString[] = "TovrinGenerateSBInvSVC 1.0 Type Library";
const char kTypeLibName[] = "TOVRINGENERATESBINVSVCLib";

const char kJobGateName[] = "Global\\ObjectRunning";
const char kJobGateBareName[] = "ObjectRunning";

const char kLastRunStart[] = "LastRunStart";
const char kLastRunEnd[] = "LastRunEnd";
const char kLastRunResult[] = "LastRunResult";
const char kLastSuccess[] = "LastSuccess";
const char kNextRunDue[] = "NextRunDue";

// Ends in the text of kServiceName, as kEventSourceKey does, while the next three paths use
// kModuleName. No path is built from those constants, so a new name has to be entered in each
// literal.
const char kServiceKey[] = "SYSTEM\\CurrentControlSet\\Services\\Marl Orvanta Generate Self Billed Invoice Service";
const char kSettingsRootKey[] = "SYSTEM\\CurrentControlSet\\Services\\TovrinGenerateSBInvSVC";
const char kParametersKey[] = "SYSTEM\\CurrentControlSet\\Services\\TovrinGenerateSBInvSVC\\Parameters";
const char kStatusKey[] = "SYSTEM\\CurrentControlSet\\Services\\TovrinGenerateSBInvSVC\\Status";
const char kEventSourceKey[] =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Marl Orvanta Generate Self Billed Invoice Service";

// Ends in a colon and a space because StartMessage appends the number directly.
const char kStartMessagePrefix[] = "Service started with interval(minutes): ";
const char kServiceStopped[] = "Service stopped";
const char kBadServiceRequest[] = "Bad service request";
const char kQuitIgnored[] = "WM_QUIT ignored: the service ends only on a stop request";
const char kCreateFailed[] = "Unable to create instance of NTSevice.NTServiceHandler";
const char kNoRunMethod[] = "Object NTSevice.NTServiceHandler does not support the Run() method";
const char kRunFailed[] = "Error calling Run() on NTService.NTServiceHandler";
const char kIntervalTooLarge[] = "Interval too large, defaulting to minimum value of 1 minute";
const char kIntervalTooSmall[] = "Interval too small, defaulting to minimum of 1 minute";
const char kTimerFailed[] = "Failed to create timer";

std::string StartMessage(unsigned long ulMinutes)
{
    // An interval of 5 gives "Service started with interval(minutes): 5", without padding or a
    // unit.
    return kStartMessagePrefix + std::to_string(ulMinutes);
}

std::string Line(const std::string& message)
{
    return message + "\r\n";
}

// The compiler joins the adjacent pieces into one string, so the space closing each of the first
// two keeps the words apart. The path at the end is kParametersKey with HKLM in front.
const char kServiceDescription[] =
    "Runs the self-billed invoice job once per interval by calling Run(\"GenerateSBI\") on the job component "
    "NTService.NTServiceHandler; the interval is the Interval setting in minutes, under "
    "HKLM\\SYSTEM\\CurrentControlSet\\Services\\TovrinGenerateSBInvSVC\\Parameters.";

const char kBoxOpenManagerFailed[] = "Couldn't open service manager";
const char kBoxOpenServiceFailed[] = "Couldn't open service";
const char kBoxCreateFailed[] = "Couldn't create service";
const char kBoxDeleteFailed[] = "Service could not be deleted";
} // namespace expect
