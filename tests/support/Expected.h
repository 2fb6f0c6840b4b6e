#pragma once
#include <string>

// What a user of the product sees and finds, spelled once for every test and the bench: the
// service's names, the registry keys, the messages and the message boxes' texts. Written out
// here rather than taken from the product's resources, so that a changed text fails a test.
// The texts and their spelling are the product's own.

namespace expect
{
// The service name, also its display name, its event source and the caption of its boxes.
extern const char kServiceName[];
// The application identity's name, also the value of its "LocalService".
extern const char kModuleName[];
extern const char kExeName[];

// Below HKEY_CLASSES_ROOT.
extern const char kAppIdsKey[];   // every application identity
extern const char kAppIdText[];   // the product's application identity
extern const char kAppIdKey[];    // AppID\{the identity}
extern const char kExeAppIdKey[]; // AppID\<the executable's file name>
extern const char kTypeLibKey[];  // TypeLib\{the library's id}
extern const char kTypeLibHelpString[];
extern const char kTypeLibName[];

// Below HKEY_LOCAL_MACHINE.
extern const char kServiceKey[];      // the service entry, named after the service name
extern const char kSettingsRootKey[]; // named after the module, holds Parameters
extern const char kParametersKey[];   // holds the Interval setting
extern const char kStatusKey[];       // the job's status record, beside Parameters
extern const char kEventSourceKey[];  // the event source, named after the service, in the Application log

// The values of the status record: times in UTC as YYYY-MM-DDThh:mm:ssZ, the result a DWORD.
extern const char kLastRunStart[];
extern const char kLastRunEnd[];
extern const char kLastRunResult[];
extern const char kLastSuccess[];
extern const char kNextRunDue[];

// The job gate: the named event every process that runs the job shares.
extern const char kJobGateName[];
extern const char kJobGateBareName[]; // where the global name cannot be had

// The messages: one event each in service mode, one line each stand-alone.
extern const char kStartMessagePrefix[];
extern const char kServiceStopped[];
extern const char kBadServiceRequest[];
extern const char kQuitIgnored[]; // a service's loop dropped a WM_QUIT nobody asked for
extern const char kCreateFailed[];
extern const char kNoRunMethod[];
extern const char kRunFailed[];
extern const char kIntervalTooLarge[];
extern const char kIntervalTooSmall[];
extern const char kTimerFailed[];
// The start message for an interval of this many minutes.
std::string StartMessage(unsigned long ulMinutes);
// A message as the stand-alone program writes it: the text and CR LF.
std::string Line(const std::string& message);

// The service entry's description, as the Services console shows it.
extern const char kServiceDescription[];

// The boxes of the registration commands.
extern const char kBoxOpenManagerFailed[];
extern const char kBoxOpenServiceFailed[];
extern const char kBoxCreateFailed[];
extern const char kBoxDeleteFailed[];
} // namespace expect
