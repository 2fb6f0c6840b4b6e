// TakeGate.exe <event name>: takes the named auto-reset event, as another program of the product
// takes the job gate, and exits without setting it again, as such a program that crashes while it
// holds the gate does. Exit code 0 once taken; 1 without a name; 2 when the event cannot be
// opened; 3 when it stays held for 10 s.
#include <windows.h>

int main(int argc, char** argv)
{
    const DWORD kTakeWaitMs = 10000;
    if (argc != 2)
        return 1;
    HANDLE hGate = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, argv[1]);
    if (hGate == NULL)
        return 2;
    DWORD dwWait = WaitForSingleObject(hGate, kTakeWaitMs);
    CloseHandle(hGate);
    return dwWait == WAIT_OBJECT_0 ? 0 : 3;
}
