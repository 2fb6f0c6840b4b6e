#pragma once
#include <windows.h>

#include <stdio.h>

// The form of every time in the job's status record: UTC, to the second, as
// "YYYY-MM-DDThh:mm:ssZ". The service writes it (JobStatus.cpp); the job check (check/) writes
// the record's times back in its line in the same form.

// The text and its terminator.
const int kRecordTimeChars = 21;

inline void FormatRecordTime(const SYSTEMTIME& st, char (&szUtc)[kRecordTimeChars])
{
    (void)snprintf(szUtc, kRecordTimeChars, "%04u-%02u-%02uT%02u:%02u:%02uZ", static_cast<unsigned>(st.wYear),
                   static_cast<unsigned>(st.wMonth), static_cast<unsigned>(st.wDay), static_cast<unsigned>(st.wHour),
                   static_cast<unsigned>(st.wMinute), static_cast<unsigned>(st.wSecond));
}
