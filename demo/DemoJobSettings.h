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
// REG_DWORD: a fault that the component commits on the calling thread at DEMO_JOB_FAULT_SITE,
// after logging its "faults" line; default 0, none.
#define DEMO_JOB_FAULT "Fault"
// A write through an invalid address: an access violation that nobody in the component handles.
#define DEMO_JOB_FAULT_ACCESS_VIOLATION 1
// ExitThread, ending the calling thread with DEMO_JOB_FAULT_THREAD_EXIT_CODE.
#define DEMO_JOB_FAULT_EXIT_THREAD 2
// TerminateThread on the calling thread itself, with DEMO_JOB_FAULT_THREAD_EXIT_CODE.
#define DEMO_JOB_FAULT_TERMINATE_THREAD 3
#define DEMO_JOB_FAULT_THREAD_EXIT_CODE 77
// REG_DWORD: where the fault comes; default DEMO_JOB_FAULT_AT_RUN. Read when the object is
// created; Run and GetIDsOfNames read it again at every call.
#define DEMO_JOB_FAULT_SITE "FaultSite"
// Run, once it has started (StartedEvent, then DelayMs): "Run faults".
#define DEMO_JOB_FAULT_AT_RUN 0
// The class factory's CreateInstance: "CreateInstance faults".
#define DEMO_JOB_FAULT_AT_CREATE_INSTANCE 1
// The object's constructor: "constructor faults".
#define DEMO_JOB_FAULT_AT_CONSTRUCTOR 2
// GetIDsOfNames: "GetIDsOfNames faults".
#define DEMO_JOB_FAULT_AT_GET_IDS_OF_NAMES 3
// The object's last Release: "Release faults".
#define DEMO_JOB_FAULT_AT_LAST_RELEASE 4
// REG_DWORD: nonzero makes Run pump the calling thread's messages while it waits out DelayMs
// (PeekMessage and DispatchMessage, as a modal loop does), taking every message posted to the
// thread meanwhile; default 0.
#define DEMO_JOB_PUMP_MESSAGES "PumpMessages"
// REG_DWORD: nonzero makes Run end with PostQuitMessage, as a component that ends a message
// loop of its own does, before it logs its line and returns; default 0.
#define DEMO_JOB_POST_QUIT "PostQuit"
// REG_SZ: the log file; default DEMO_JOB_DEFAULT_LOG_NAME in the folder of the DLL.
#define DEMO_JOB_LOG_FILE "LogFile"
// REG_SZ: name of an existing event that Run sets as it starts; optional.
#define DEMO_JOB_STARTED_EVENT "StartedEvent"
// REG_SZ: name of an existing event that the class factory's CreateInstance sets as it starts,
// so that a caller sees every creation; optional.
#define DEMO_JOB_CREATING_EVENT "CreatingEvent"
// REG_DWORD: CreateInstance waits this long, after setting CreatingEvent, before it creates the
// object, as a component whose server is slow to come up; default 0.
#define DEMO_JOB_CREATE_DELAY_MS "CreateDelayMs"

#define DEMO_JOB_DEFAULT_LOG_NAME "DemoJob.log"
#define DEMO_JOB_DISPID_RUN 1

// One line per call, local time at return, CRLF, argument in UTF-8, result in capital hex:
//   2024-05-01 13:45:07.123 Run("GenerateSBI") took 0 ms, returned 0x00000000
//   2024-05-01 13:45:07.123 Invoke(dispid 7) unexpected
//   2024-05-01 13:45:07.123 Run faults            (or "CreateInstance faults", ...)
