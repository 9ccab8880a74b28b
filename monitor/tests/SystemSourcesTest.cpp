/*
 * Feeds tables of literal text to the parsers and checks the arithmetic done on their results,
 * then covers the functions that open files, using small files written to the working directory
 * and the real /proc/stat. The load measurement takes a callback that runs between its two
 * samples; the tests use it to rewrite the file or to wait for the counters, so none of them
 * sleeps for a fixed time.
 */
#include "SystemSources.h"

#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <fstream>
#include <string>

using namespace QuorMonitor;

namespace {

// Replaces the whole content. The stream is flushed and closed on return, so the new text is in
// place before the code under test opens the file.
void WriteFile(const std::string& path, const std::string& text)
{
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

}  // namespace

// PRETTY_NAME wins whichever key comes first, and an empty value counts as no name, so NAME is
// used instead. Keys have to match in full, and text without a usable key gives an empty string
// rather than an error.
TEST(OsRelease, NameComesFromPrettyNameElseName)
{
  const struct {
    const char* text;
    const char* name;
  } cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"NAME=Fedora\nVERSION_ID=39\n", "Fedora"},
      {"PRETTY_NAME='Single quoted $x'\n", "Single quoted $x"},
      {"PRETTY_NAME=\"Say \\\"hi\\\" \\$HOME \\\\ end\"\n", "Say \"hi\" $HOME \\ end"},
      {"# PRETTY_NAME=\"commented out\"\n\n  NAME=\"Indented\"  \r\n", "Indented"},
      {"PRETTY_NAME=\"\"\nNAME=Fallback\n", "Fallback"},
      {"PRETTY_NAME_EXTRA=\"not the key\"\nID=debian\n", ""},
      {"garbage without equals\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(OsNameFromOsRelease(c.text), c.name) << c.text;
}

TEST(OsRelease, FirstFileWithANameWinsElseUname)
{
  WriteFile("no_name.os-release", "ID=plain\n");
  WriteFile("named.os-release", "PRETTY_NAME=\"Named OS 1\"\n");
  WriteFile("other.os-release", "PRETTY_NAME=\"Other OS 2\"\n");
  // A file that can't be opened and one that has no name are both passed over. After that the list
  // order decides, so the last file is there to show that the search stops at the first name.
  EXPECT_EQ(DescribeOperatingSystem(
                {"missing.os-release", "no_name.os-release", "named.os-release", "other.os-release"}),
            "Named OS 1");

  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  const std::string kernel = std::string(u.sysname) + " " + u.release;
  EXPECT_EQ(DescribeOperatingSystem({"missing.os-release", "no_name.os-release"}), kernel);
  EXPECT_EQ(DescribeOperatingSystem({}), kernel);
}

// One MB is 1024 kB here: 16384000 kB gives 16000, and with 8192000 kB available the other 8192000
// kB in use give 8000.
TEST(MemInfo, TotalAndInUseAreWholeMegabytes)
{
  const struct {
    const char* text;
    std::uint64_t totalMB;
    std::uint64_t inUseMB;
  } cases[] = {
      {"MemTotal:       16384000 kB\nMemFree:  100 kB\nMemAvailable:    8192000 kB\n", 16000, 8000},
      // Truncated, not rounded: 2047 kB is 1 MB, and 2047 - 1 kB in use is 1 MB too.
      {"MemTotal: 2047 kB\nMemAvailable: 1 kB\n", 1, 1},
      // In use is formed in bytes before truncation: 3072 kB - 1025 kB = 2047 kB -> 1 MB.
      {"MemAvailable: 1025 kB\nMemTotal: 3072 kB\n", 3, 1},
      {"MemTotal: 1048576 kB\nMemAvailable: 1048576 kB\n", 1024, 0},
      // A kernel reporting more available than installed must not wrap around.
      {"MemTotal: 1024 kB\nMemAvailable: 4096 kB\n", 1, 0},
  };
  for (const auto& c : cases) {
    MemoryInfo info;
    // Parsing has to succeed before the figures mean anything, so a failure ends the test here.
    ASSERT_TRUE(ParseMemInfo(c.text, info)) << c.text;
    EXPECT_EQ(MemoryTotalMB(info), c.totalMB) << c.text;
    EXPECT_EQ(MemoryInUseMB(info), c.inUseMB) << c.text;
  }
}

// Both figures are required, in kB. The largest 64-bit value is refused although it can be read as
// a number, because multiplying it by 1024 overflows the byte count.
TEST(MemInfo, MissingOrMalformedFiguresAreRefused)
{
  const char* cases[] = {
      "MemAvailable: 1024 kB\n",
      "MemTotal: 1024 kB\nMemFree: 10 kB\n",
      "MemTotal: lots kB\nMemAvailable: 1 kB\n",
      "MemTotal: -5 kB\nMemAvailable: 1 kB\n",
      "MemTotal: 1024 MB\nMemAvailable: 1 kB\n",
      "MemTotal: 99999999999999999999999 kB\nMemAvailable: 1 kB\n",
      "MemTotal: 18446744073709551615 kB\nMemAvailable: 1 kB\n",
      "",
  };
  for (const char* text : cases) {
    MemoryInfo info;
    // An arbitrary marker, to show that a refused text leaves the caller's total as it was.
    info.totalBytes = 77;
    EXPECT_FALSE(ParseMemInfo(text, info)) << text;
    EXPECT_EQ(info.totalBytes, 77u) << text;
  }
}

// Idle is idle plus iowait and total is the sum of the first eight fields: in the first row 400 +
// 50 = 450 and 10 + 20 + 30 + 400 + 50 + 6 + 7 + 8 = 531. Four fields are the minimum. A missing
// aggregate line and an unreadable one give different codes, and a sum that overflows 64 bits
// counts as unreadable.
TEST(CpuStat, AggregateLineIsRead)
{
  const struct {
    const char* text;
    CpuLoadStatus status;
    std::uint64_t idle, total;
  } cases[] = {
      // user nice system idle iowait irq softirq steal guest guest_nice: guest time is part of user
      // time and is not counted twice.
      {"cpu  10 20 30 400 50 6 7 8 900 900\ncpu0 1 1 1 1 1 1 1 1 0 0\n", CPU_LOAD_OK, 450, 531},
      {"intr 5\ncpu0 1 2 3 4\ncpu 1 2 3 4\n", CPU_LOAD_OK, 4, 10},
      {"cpu 1 2 3 4 5\n", CPU_LOAD_OK, 9, 15},
      {"cpu0 1 2 3 4\nintr 1\n", CPU_LOAD_NO_COUNTER, 0, 0},
      {"", CPU_LOAD_NO_COUNTER, 0, 0},
      {"cpu 1 2 3\n", CPU_LOAD_FIRST_SAMPLE, 0, 0},
      {"cpu 1 2 x 4\n", CPU_LOAD_FIRST_SAMPLE, 0, 0},
      {"cpu 1 2 -3 4\n", CPU_LOAD_FIRST_SAMPLE, 0, 0},
      {"cpu 18446744073709551615 1 0 0\n", CPU_LOAD_FIRST_SAMPLE, 0, 0},
  };
  for (const auto& c : cases) {
    CpuTimes t;
    EXPECT_EQ(ParseCpuTimes(c.text, t), c.status) << c.text;
    // The zeros in the failing rows are only fillers, so the times are compared on success alone.
    if (c.status == CPU_LOAD_OK) {
      EXPECT_EQ(t.idle, c.idle) << c.text;
      EXPECT_EQ(t.total, c.total) << c.text;
    }
  }
}

// Each pair is idle, then total. The load is the part of the elapsed total that was not idle: from
// {0, 0} to {3, 4}, 1 of 4 ticks was busy, which is 25 percent.
TEST(CpuStat, LoadIsTheBusyShareBetweenTwoSamples)
{
  const struct {
    CpuTimes first, second;
    CpuLoadStatus status;
    double percent;
  } cases[] = {
      {{100, 200}, {150, 300}, CPU_LOAD_OK, 50.0},      {{100, 200}, {100, 300}, CPU_LOAD_OK, 100.0},
      {{100, 200}, {200, 300}, CPU_LOAD_OK, 0.0},       {{0, 0}, {3, 4}, CPU_LOAD_OK, 25.0},
      {{100, 200}, {100, 200}, CPU_LOAD_NO_VALUE, 0.0},  // no time passed
      {{100, 200}, {90, 300}, CPU_LOAD_NO_VALUE, 0.0},   // idle went backwards
      {{100, 200}, {150, 100}, CPU_LOAD_NO_VALUE, 0.0},  // total went backwards
      {{100, 200}, {250, 300}, CPU_LOAD_NO_VALUE, 0.0},  // more idle than elapsed
  };
  for (const auto& c : cases) {
    // Starts outside the valid range, so that a write made on a failing path shows up below.
    double percent = -99.0;
    EXPECT_EQ(CpuLoadBetween(c.first, c.second, percent), c.status);
    EXPECT_DOUBLE_EQ(percent, c.status == CPU_LOAD_OK ? c.percent : -99.0);
  }
}

// The file is rewritten in place between the two samples, as procfs regenerates it; each stage's
// failure gives its own code.
TEST(CpuStat, MeasurementReportsEachFailingStage)
{
  const struct {
    const char* first;
    const char* second;  // null: the file is left as it is
    CpuLoadStatus status;
    double percent;
  } cases[] = {
      {"cpu 100 0 0 100 0\n", "cpu 175 0 0 125 0\n", CPU_LOAD_OK, 75.0},
      {"cpu 100 0 0 100 0\n", "cpu 100 0 0 200 0\n", CPU_LOAD_OK, 0.0},
      {"cpu0 1 2 3 4\n", "cpu 1 2 3 4\n", CPU_LOAD_NO_COUNTER, 0},
      {"cpu 1 2\n", "cpu 1 2 3 4\n", CPU_LOAD_FIRST_SAMPLE, 0},
      {"cpu 1 2 3 4\n", "", CPU_LOAD_SECOND_SAMPLE, 0},
      {"cpu 1 2 3 4\n", "cpu 1 2 3\n", CPU_LOAD_SECOND_SAMPLE, 0},
      {"cpu 1 2 3 4\n", nullptr, CPU_LOAD_NO_VALUE, 0},
  };
  // In the first row the total goes from 200 to 300 and idle from 100 to 125, so 75 of 100 ticks
  // were busy.
  for (const auto& c : cases) {
    // Written anew for every case, since the callback may have left the previous case's second
    // text behind.
    WriteFile("stat", c.first);
    double percent = -99.0;
    const CpuLoadStatus status = MeasureCpuLoad(
        "stat",
        [&] {
          // Leaving the file alone makes both samples equal, so no time appears to have passed and
          // there is no value to report.
          if (c.second) WriteFile("stat", c.second);
        },
        percent);
    EXPECT_EQ(status, c.status) << c.first;
    if (c.status == CPU_LOAD_OK) {
      EXPECT_DOUBLE_EQ(percent, c.percent) << c.first;
    }
  }
  double percent = 0;
  // The missing file ends the measurement before the pause between samples, so no callback is
  // supplied.
  EXPECT_EQ(MeasureCpuLoad("no_such_stat", nullptr, percent), CPU_LOAD_NOT_OPENED);
}

TEST(CpuStat, ProcStatGivesALoadWithinRange)
{
  double percent = -1.0;
  // Spinning, after the first sample, until the processor counters move guarantees that ticks pass
  // between the samples.
  const auto totalNow = [] {
    std::string text;
    CpuTimes t;
    // Zero stands for a failed read. Its type is spelled out because both return statements of the
    // lambda must deduce the same one.
    if (!ReadTextFile("/proc/stat", text) || ParseCpuTimes(text, t) != CPU_LOAD_OK) return std::uint64_t{0};
    return t.total;
  };
  // Without this check, an unreadable /proc/stat would make every reading zero and the loop below
  // would never end.
  ASSERT_NE(totalNow(), 0u);
  const auto waitForTicks = [&] {
    const std::uint64_t start = totalNow();
    while (totalNow() == start) {
    }
  };
  ASSERT_EQ(MeasureCpuLoad("/proc/stat", waitForTicks, percent), CPU_LOAD_OK);
  EXPECT_GE(percent, 0.0);
  EXPECT_LE(percent, 100.0);
}
