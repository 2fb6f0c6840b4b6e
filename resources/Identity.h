#pragma once
#include <windows.h>

// Fixed identities of the program, shared by the entry, the registration commands, the tests
// and the bench; the registry script (TovrinGenerateSBInvSVC.rgs) and the type library's
// declaration (TovrinGenerateSBInvSVC.idl) beside this file hold the same ids.

// The key below HKEY_CLASSES_ROOT that holds the application identities.
#define HOST_APPIDS_KEY "AppID"
// Application identity under HKEY_CLASSES_ROOT\AppID, written by the registry script.
#define HOST_APPID_TEXT "{E48A537A-684D-41A2-8D8A-445D3FBEA10A}"
// The value of the application identity whose presence makes a start run as a service.
#define HOST_LOCAL_SERVICE_VALUE "LocalService"

// Type library of the executable: {DBD0989C-40A5-481E-A170-133A71D3A95E}.
static const GUID LIBID_HostTypeLib = {0xdbd0989c, 0x40a5, 0x481e, {0xa1, 0x70, 0x13, 0x3a, 0x71, 0xd3, 0xa9, 0x5e}};
