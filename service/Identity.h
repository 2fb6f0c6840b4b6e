#pragma once
#include <windows.h>

// Fixed identities of the program, shared by the entry and the registration commands.

// Application identity under HKEY_CLASSES_ROOT\AppID, written by the registry script.
#define HOST_APPID_TEXT "{E48A537A-684D-41A2-8D8A-445D3FBEA10A}"

// Type library of the executable: {DBD0989C-40A5-481E-A170-133A71D3A95E}.
static const GUID LIBID_HostTypeLib = {0xdbd0989c, 0x40a5, 0x481e, {0xa1, 0x70, 0x13, 0x3a, 0x71, 0xd3, 0xa9, 0x5e}};
