#pragma once

// What the demo job component and whoever drives it (the tests, the demo script) agree on.
// The component stands in for the product's own job component, which is installed separately.

// The ProgID the service creates, and the class id the demo registers for it.
#define DEMO_JOB_PROGID "NTService.NTServiceHandler"
#define DEMO_JOB_CLSID_TEXT "{5C539089-8289-4761-8C56-3B42C3E7B9CC}"

// DllRegisterServer writes nothing unless this environment variable is exactly "1".
#define DEMO_JOB_ALLOW_REGISTER_ENV "DEMO_JOB_ALLOW_REGISTER"

// Settings, read at every call, below HKEY_LOCAL_MACHINE (32-bit view).
#define DEMO_JOB_SETTINGS_KEY "SOFTWARE\\TovrinDemoJob"
// REG_DWORD: Run sleeps this long before it returns; default 0.
#define DEMO_JOB_DELAY_MS "DelayMs"
// REG_DWORD: the HRESULT that Run returns; default 0 (S_OK).
#define DEMO_JOB_RESULT "Result"
// REG_DWORD: nonzero makes the object lack Run (GetIDsOfNames fails with DISP_E_UNKNOWNNAME,
// and an Invoke that comes anyway is logged as unexpected).
#define DEMO_JOB_NO_RUN "NoRun"
// REG_DWORD: nonzero makes Run, once it has started (StartedEvent, then DelayMs), log its
// "faults" line and then write through an invalid address on the calling thread: an access
// violation that nobody in the component handles.
#define DEMO_JOB_FAULT "Fault"
// REG_SZ: the log file; default DEMO_JOB_DEFAULT_LOG_NAME in the folder of the DLL.
#define DEMO_JOB_LOG_FILE "LogFile"
// REG_SZ: name of an existing event that Run sets as it starts; optional.
#define DEMO_JOB_STARTED_EVENT "StartedEvent"

#define DEMO_JOB_DEFAULT_LOG_NAME "DemoJob.log"
#define DEMO_JOB_DISPID_RUN 1

// One line per call, local time at return, CRLF, argument in UTF-8, result in capital hex:
//   2024-05-01 13:45:07.123 Run("GenerateSBI") took 0 ms, returned 0x00000000
//   2024-05-01 13:45:07.123 Invoke(dispid 7) unexpected
//   2024-05-01 13:45:07.123 Run faults
