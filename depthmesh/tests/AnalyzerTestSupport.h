// Test support for the analyzer: a log object whose lines the test reads, a fresh folder per test for
// the dumps, depth maps and device buffers.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "TessaroLog.h"
#include "quorcore/EventHandler.h"
#include "quorgpu/Buffer.h"

namespace analyzertest {

constexpr float kInvalid = -INFINITY;
constexpr unsigned kWidth = 640, kHeight = 480;
constexpr float kFocal = 274.26f;

// Runs a test inside a fresh folder of its own: CTest runs the tests of one binary in parallel in the
// same work folder, and the dumps of one test must not meet another's.
class TestFolder {
public:
  TestFolder()
  {
    m_previous = std::filesystem::current_path();
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    std::filesystem::remove_all(name);
    std::filesystem::create_directory(name);
    std::filesystem::current_path(name);
  }
  ~TestFolder() { std::filesystem::current_path(m_previous); }

private:
  std::filesystem::path m_previous;
};

// A log object on a handler of its own at the most verbose level, with its lines captured in memory.
class LoggedTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    IEventHandlerManager::CreateHandlerManager()->GetDefaultHandler()->EnableStdOut(false);
    Tessaro_Log::KXIEventHandler* handler =
        Tessaro_Log::CreateHandlerManager()->CreateHandler("DepthMeshTest");
    handler->SetLevel(Tessaro_Log::KXLogLevel_10);
    handler->EnableTextOut(false);
    handler->EnableStdOut(false);
    m_log = TessaroLogSystem(handler);
    Tessaro_Log::SetMemoryCapture(true);
    Tessaro_Log::TakeCapturedLines();
  }
  void TearDown() override { Tessaro_Log::SetMemoryCapture(false); }

  std::vector<std::string> Lines() { return Tessaro_Log::TakeCapturedLines(); }
  static bool Has(const std::vector<std::string>& lines, const std::string& part)
  {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

  TestFolder m_folder;
  TessaroLogSystem m_log;
};

inline std::vector<float> Uniform(float value, unsigned w = kWidth, unsigned h = kHeight)
{
  return std::vector<float>(static_cast<size_t>(w) * h, value);
}

// A pose as the analyzer takes it: 16 floats column-major.
inline std::vector<float> ColumnMajorTranslation(float tx, float ty, float tz)
{
  std::vector<float> m(16, 0.0f);
  m[0] = m[5] = m[10] = m[15] = 1.0f;
  m[12] = tx;
  m[13] = ty;
  m[14] = tz;
  return m;
}

template <class T>
Quor::gpu::DeviceBuffer<T> ToDevice(const std::vector<T>& host)
{
  Quor::gpu::DeviceBuffer<T> buffer(host.size());
  EXPECT_EQ(buffer.Upload(host.data(), host.size()), Quor::gpu::cudaSuccess);
  return buffer;
}

template <class T>
std::vector<T> ToHost(const Quor::gpu::DeviceBuffer<T>& buffer)
{
  std::vector<T> host(buffer.size());
  EXPECT_EQ(buffer.Download(host.data(), host.size()), Quor::gpu::cudaSuccess);
  return host;
}

}  // namespace analyzertest
