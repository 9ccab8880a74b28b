#include "GraphicsCardMonitor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "VendorProbe.h"

extern char** environ;

using namespace QuorMonitor;

namespace {

void ForgetDisplays()
{
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
}

// A private X server for one test. Xvfb chooses a free display number itself and writes it to the
// descriptor it is given (-displayfd), so tests running side by side never collide. It must not reset
// when its last client leaves (-noreset): during a reset it refuses the next probe's connection.
class PrivateXServer {
public:
  PrivateXServer()
  {
    int fds[2];
    if (pipe(fds) != 0) return;
    const std::string fd = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb",     "-displayfd", fd.c_str(), "-nolisten", "tcp",
                          "-noreset", "-screen",    "0",        "64x64x24",  nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawnp(&m_pid, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
      m_pid = -1;
      close(fds[0]);
      return;
    }
    // The number arrives followed by a newline once the server accepts connections.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p = {fds[0], POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char c[16];
      const ssize_t n = read(fds[0], c, sizeof(c));
      if (n <= 0) break;
      number.append(c, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    if (number.find('\n') != std::string::npos) m_display = ":" + number.substr(0, number.find('\n'));
  }
  ~PrivateXServer()
  {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      int status = 0;
      waitpid(m_pid, &status, 0);
    }
  }
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  // Empty when the server could not be started.
  const std::string& Display() const { return m_display; }

private:
  pid_t m_pid = -1;
  std::string m_display;
};

}  // namespace

TEST(VendorText, OnlyTheExactNvidiaTextIsNvidia)
{
  const std::string longText(255, 'v');
  const struct {
    std::string text;
    bool stored;
    bool nvidia;
  } cases[] = {
      {"NVIDIA Corporation", true, true},
      {"nvidia corporation", true, false},
      {"NVIDIA CORPORATION", true, false},
      {"NVIDIA Corporation ", true, false},
      {"NVIDIA Corporation\n", true, false},
      {"NVIDIA", true, false},
      {" NVIDIA Corporation", true, false},
      {"Mesa/X.org", true, false},
      {"", true, false},
      {longText, true, false},
      // 256 characters or more do not fit the buffer with their terminator: nothing is kept.
      {longText + "v", false, false},
      {"NVIDIA Corporation" + std::string(300, ' '), false, false},
  };
  for (const auto& c : cases) {
    char buffer[kVendorTextSize];
    std::memset(buffer, 'x', sizeof(buffer));
    StoreVendorText(c.text.c_str(), buffer);
    EXPECT_EQ(std::string(buffer), c.stored ? c.text : std::string()) << c.text.size() << " chars";
    EXPECT_EQ(IsNvidiaVendorText(buffer), c.nvidia) << c.text;
  }
  char buffer[kVendorTextSize];
  StoreVendorText(nullptr, buffer);
  EXPECT_STREQ(buffer, "");
  EXPECT_FALSE(IsNvidiaVendorText(nullptr));
}

TEST(VendorProbe, WithoutDisplayNoVendorAndNoHang)
{
  ForgetDisplays();
  const auto start = std::chrono::steady_clock::now();
  char buffer[kVendorTextSize];
  ProbeOpenGLVendor(buffer);
  // Mesa's default EGL display is the X display: without one, no context can be made.
  EXPECT_STREQ(buffer, "");

  testing::internal::CaptureStderr();
  {
    GraphicsCardMonitor monitor;
    EXPECT_EQ(monitor.GetGPUVendor(), GraphicsCardMonitor::VENDOR_OTHER);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(VendorProbe, UnderARealXServerReadsTheVendor)
{
  PrivateXServer server;
  if (server.Display().empty()) GTEST_SKIP() << "Xvfb could not be started";
  ForgetDisplays();
  setenv("DISPLAY", server.Display().c_str(), 1);

  char buffer[kVendorTextSize];
  ProbeOpenGLVendor(buffer);
  EXPECT_GT(std::strlen(buffer), 0u) << "no OpenGL context on " << server.Display();
  std::printf("OpenGL vendor on %s: \"%s\"\n", server.Display().c_str(), buffer);

  // Probing twice works the same: the first probe tore everything down.
  char again[kVendorTextSize];
  ProbeOpenGLVendor(again);
  EXPECT_STREQ(again, buffer);

  GraphicsCardMonitor monitor;
  EXPECT_EQ(monitor.GetGPUVendor() == GraphicsCardMonitor::VENDOR_NVIDIA, IsNvidiaVendorText(buffer))
      << "vendor " << buffer;
}

// On another vendor's card there is no driver interface: nothing is printed by a failing NVIDIA call.
TEST(GraphicsCardMonitor, OtherVendorAnswersZeroWithoutDriverInterface)
{
  testing::internal::CaptureStderr();
  GraphicsCardMonitor monitor;
  if (monitor.GetGPUVendor() == GraphicsCardMonitor::VENDOR_NVIDIA) {
    testing::internal::GetCapturedStderr();
    GTEST_SKIP() << "an NVIDIA card answered";
  }
  EXPECT_EQ(monitor.GetDriverVersion(), 0);
  EXPECT_EQ(monitor.GetFullName(0), nullptr);
  EXPECT_EQ(monitor.GetLoading(0), 0);
  EXPECT_EQ(monitor.GetMemoryUsage(0), 0.0f);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The layout the caller relies on when it allocates the monitor itself.
TEST(GraphicsCardMonitor, MembersAreTheApiPointerThenTheVendor)
{
  EXPECT_EQ(sizeof(GraphicsCardMonitor), 2 * sizeof(void*));
  EXPECT_EQ(sizeof(GraphicsCardMonitor::Vendor), 4u);
  alignas(GraphicsCardMonitor) unsigned char storage[sizeof(GraphicsCardMonitor)] = {};
  ForgetDisplays();
  auto* monitor = new (storage) GraphicsCardMonitor();
  void* api = nullptr;
  std::int32_t vendor = -1;
  std::memcpy(&api, storage, sizeof(api));
  std::memcpy(&vendor, storage + sizeof(void*), sizeof(vendor));
  EXPECT_EQ(api, nullptr);
  EXPECT_EQ(vendor, GraphicsCardMonitor::VENDOR_OTHER);
  monitor->~GraphicsCardMonitor();
}
