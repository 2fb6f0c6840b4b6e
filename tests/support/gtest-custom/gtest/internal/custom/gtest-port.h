#pragma once
// GoogleTest's hook for platform customisation. The toolchain's win32 thread model has no
// std::mutex, which GoogleTest's Notification needs; this one stands on a Win32 event.
#ifdef __MINGW32__
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#define GTEST_HAS_NOTIFICATION_ 1
namespace testing
{
namespace internal
{
class Notification
{
public:
    Notification() : m_hEvent(CreateEventA(NULL, TRUE, FALSE, NULL)) {}
    ~Notification() { CloseHandle(m_hEvent); }
    void Notify() { SetEvent(m_hEvent); }
    void WaitForNotification() { WaitForSingleObject(m_hEvent, INFINITE); }

    Notification(const Notification&) = delete;
    Notification& operator=(const Notification&) = delete;

private:
    HANDLE m_hEvent;
};
} // namespace internal
} // namespace testing
#endif
