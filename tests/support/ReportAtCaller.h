#pragma once
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace testsupport
{
// Makes a check helper report its failures at the line of the test that called it, as the
// test's own would be: while the helper runs its failures are held, and when it returns they
// are handed on at the caller's file and line, fatal ones as fatal, with what was checked
// and the helper's own line in the message. Used as the first line of every Expect helper:
//   void ExpectThing(const char* pszFile, int nLine, ...) { ReportAtCaller at(pszFile, nLine, "thing"); ... }
class ReportAtCaller
{
public:
    ReportAtCaller(const char* pszFile, int nLine, const std::string& what)
        : m_pszFile(pszFile), m_nLine(nLine), m_what(what),
          m_pHold(new ::testing::ScopedFakeTestPartResultReporter(
              ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &m_held))
    {
    }

    ~ReportAtCaller()
    {
        // The caller's reporter is back in place before anything is handed on.
        m_pHold.reset();
        for (int i = 0; i < m_held.size(); ++i)
        {
            const ::testing::TestPartResult& result = m_held.GetTestPartResult(i);
            if (!result.failed())
                continue;
            // The traces of the caller's scopes are added again when it is handed on.
            std::string message = result.message();
            size_t nTrace = message.find("\nGoogle Test trace:");
            if (nTrace != std::string::npos)
                message.erase(nTrace);
            message += "\n(" + m_what + ", checked at " + (result.file_name() != NULL ? result.file_name() : "?") +
                       ":" + std::to_string(result.line_number()) + ")";
            GTEST_MESSAGE_AT_(m_pszFile, m_nLine, message.c_str(),
                              result.fatally_failed() ? ::testing::TestPartResult::kFatalFailure
                                                      : ::testing::TestPartResult::kNonFatalFailure);
        }
    }

    ReportAtCaller(const ReportAtCaller&) = delete;
    ReportAtCaller& operator=(const ReportAtCaller&) = delete;

private:
    const char* m_pszFile;
    int m_nLine;
    std::string m_what;
    ::testing::TestPartResultArray m_held;
    std::unique_ptr<::testing::ScopedFakeTestPartResultReporter> m_pHold;
};
} // namespace testsupport
