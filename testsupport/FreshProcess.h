// Tests that run a case in a fresh process of its own (EXPECT_EXIT with the "threadsafe" style, for state
// that lives as long as the process). The parent sees only how the child ended and, when that is not what
// it expects, the child's standard error; GoogleTest's own report is silent in the child. So the child
// gathers its failed assertions and prints them there before it exits, and a failure says what failed:
//
//   EXPECT_EXIT(
//       {
//         quortest::FreshProcessChecks checks;
//         EXPECT_EQ(...);
//         checks.Exit();  // 0 when every check held, else 1
//       },
//       ::testing::ExitedWithCode(0), "");
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace quortest {

class FreshProcessChecks {
public:
  FreshProcessChecks() = default;
  FreshProcessChecks(const FreshProcessChecks&) = delete;
  FreshProcessChecks& operator=(const FreshProcessChecks&) = delete;

  // Prints every failed assertion since construction to standard error and ends the process: exit code
  // 0 when there was none, 1 otherwise.
  [[noreturn]] void Exit()
  {
    int failed = 0;
    for (int i = 0; i < m_results.size(); ++i) {
      const ::testing::TestPartResult& r = m_results.GetTestPartResult(i);
      if (!r.failed()) continue;
      ++failed;
      std::fprintf(stderr, "%s:%d: Failure\n%s\n", r.file_name() != nullptr ? r.file_name() : "?",
                   r.line_number(), r.message());
    }
    std::fflush(stderr);
    std::exit(failed == 0 ? 0 : 1);
  }

private:
  ::testing::TestPartResultArray m_results;
  ::testing::ScopedFakeTestPartResultReporter m_reporter{
      ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &m_results};
};

}  // namespace quortest
