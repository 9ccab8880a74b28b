// Test support: the test runs in a folder of its own, named after it, below the working directory, so
// that tests writing files by relative names (dumps, classifier files, sample files) can run in parallel.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace tracktest {

class ScopedWorkDir {
public:
  ScopedWorkDir()
  {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    previous_ = std::filesystem::current_path();
    dir_ = previous_ / (std::string(info->test_suite_name()) + "." + info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
  }
  ~ScopedWorkDir()
  {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
    std::filesystem::remove_all(dir_, ignored);
  }

private:
  std::filesystem::path previous_, dir_;
};

}  // namespace tracktest
