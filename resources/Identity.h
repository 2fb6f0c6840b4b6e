#pragma once
#include <windows.h>

// Fixed identities of the program, shared by the entry, the registration commands, the
// package's custom actions, the resource script, the tests and the bench; the registry script
// (TovrinGenerateSBInvSVC.rgs) and the type library's declaration (TovrinGenerateSBInvSVC.idl)
// beside this file hold the same ids. Narrow texts; L"" HOST_... makes a wide one.

// The service's name, also its display name and its event source's name: string 100.
#define HOST_SERVICE_NAME "Marl Orvanta Generate Self Billed Invoice Service"
// The module's name: the value of "LocalService" and the name of the settings key (string 106).
#define HOST_MODULE_NAME "TovrinGenerateSBInvSVC"
// The executable's file name, as the registry script names it.
#define HOST_EXE_NAME "TovrinGenerateSBInvSVC.EXE"

// Below HKEY_LOCAL_MACHINE: the key of every service, the settings key's subkey below the
// module's key, and the setting in it.
#define HOST_SERVICES_KEY "SYSTEM\\CurrentControlSet\\Services\\"
#define HOST_PARAMETERS_SUBKEY "\\Parameters"
#define HOST_INTERVAL_VALUE "Interval"
// The longest interval in whole minutes: the most whose milliseconds fit in 32 bits.
#define HOST_MAX_INTERVAL_MINUTES 71582
// The job's status record, beside the settings key, and its values (job/JobStatus.h says
// what each holds); the job check reads the same names.
#define HOST_STATUS_NAME "Status"
#define HOST_STATUS_LAST_RUN_START "LastRunStart"
#define HOST_STATUS_LAST_RUN_END "LastRunEnd"
#define HOST_STATUS_LAST_RUN_RESULT "LastRunResult"
#define HOST_STATUS_LAST_SUCCESS "LastSuccess"
#define HOST_STATUS_NEXT_RUN_DUE "NextRunDue"

// The job gate: the named auto-reset event every process that runs the job shares. Its global
// name is the object a process in session 0 (a service) gets by the bare name too, and the one a
// process in another session shares with the service; the bare name only where the global one
// cannot be had.
#define HOST_JOB_GATE_BARE_NAME "ObjectRunning"
#define HOST_JOB_GATE_NAME "Global\\" HOST_JOB_GATE_BARE_NAME

// The key below HKEY_CLASSES_ROOT that holds the application identities.
#define HOST_APPIDS_KEY "AppID"
// Application identity under HKEY_CLASSES_ROOT\AppID, written by the registry script.
#define HOST_APPID_TEXT "{E48A537A-684D-41A2-8D8A-445D3FBEA10A}"
// The value of the application identity whose presence makes a start run as a service.
#define HOST_LOCAL_SERVICE_VALUE "LocalService"

// Type library of the executable, under HKEY_CLASSES_ROOT\TypeLib.
#define HOST_TYPELIB_TEXT "{DBD0989C-40A5-481E-A170-133A71D3A95E}"
#ifndef RC_INVOKED
static const GUID LIBID_HostTypeLib = {0xdbd0989c, 0x40a5, 0x481e, {0xa1, 0x70, 0x13, 0x3a, 0x71, 0xd3, 0xa9, 0x5e}};
#endif
