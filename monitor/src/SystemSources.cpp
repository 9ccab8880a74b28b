/*
 * Reads the system's text files and turns them into a name, memory sizes and a processor load.
 * Reading is kept apart from parsing: a descriptor wrapper and a read loop deliver the whole text,
 * and the parsers work on strings alone. A load measurement keeps one descriptor open, parses a
 * sample, waits, parses another and compares the two. Parsers fill a local result first, so the
 * caller's output changes only on success.
 */
#include "SystemSources.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace QuorMonitor {

namespace {

// Reads everything from offset 0 on, so the same descriptor yields a fresh procfs snapshot each time.
bool ReadAll(int fd, std::string& text)
{
  text.clear();
  char chunk[4096];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = pread(fd, chunk, sizeof(chunk), offset);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so the same offset is tried again.
      if (errno == EINTR) continue;
      return false;
    }
    // Only a read of zero bytes marks the end; a short read just moves the offset on.
    if (n == 0) return true;
    text.append(chunk, static_cast<std::size_t>(n));
    offset += n;
  }
}

class FileDescriptor {
public:
  explicit FileDescriptor(const std::string& path) : m_fd(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~FileDescriptor()
  {
    // A failed open leaves -1, which must not be closed.
    if (m_fd >= 0) close(m_fd);
  }
  // A copy would close the same descriptor a second time.
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int Get() const { return m_fd; }

private:
  int m_fd;
};

std::string Trim(const std::string& s)
{
  const char* space = " \t\r";
  const std::size_t begin = s.find_first_not_of(space);
  if (begin == std::string::npos) return std::string();
  return s.substr(begin, s.find_last_not_of(space) - begin + 1);
}

// Removes the quoting of an os-release value.
std::string Unquote(const std::string& raw)
{
  const std::string v = Trim(raw);
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return v.substr(1, v.size() - 2);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    std::string out;
    for (std::size_t i = 1; i + 1 < v.size(); ++i) {
      // A backslash is dropped and the next character kept, so \" gives a plain quote. The bound
      // stops the closing quote from being taken as the escaped character.
      if (v[i] == '\\' && i + 2 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return v;
}

// Parses an unsigned decimal field; false for anything else.
bool ParseUnsigned(const std::string& token, std::uint64_t& value)
{
  // strtoull would accept leading blanks and a sign, even turning "-1" into a huge value, so the
  // first character must be a digit.
  if (token.empty() || token[0] < '0' || token[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(token.c_str(), &end, 10);
  // errno reports a number too large for the type, and a leftover character rejects text such as
  // "12x".
  if (errno != 0 || *end != '\0') return false;
  value = v;
  return true;
}

}  // namespace

bool ReadTextFile(const std::string& path, std::string& text)
{
  FileDescriptor file(path);
  return file.Get() >= 0 && ReadAll(file.Get(), text);
}

std::string OsNameFromOsRelease(const std::string& text)
{
  std::string prettyName, name;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    if (key == "PRETTY_NAME")
      prettyName = Unquote(line.substr(eq + 1));
    else if (key == "NAME")
      name = Unquote(line.substr(eq + 1));
  }
  // The choice waits until all lines are read, so the order of the two keys does not matter; if a
  // key repeats, its last value wins.
  return prettyName.empty() ? name : prettyName;
}

std::string OsNameFromUname()
{
  struct utsname u;
  if (uname(&u) != 0) return std::string();
  return std::string(u.sysname) + " " + u.release;
}

std::string DescribeOperatingSystem(const std::vector<std::string>& osReleasePaths)
{
  for (const std::string& path : osReleasePaths) {
    std::string text;
    // An unreadable file, or one without a name, just moves the search to the next path.
    if (!ReadTextFile(path, text)) continue;
    const std::string name = OsNameFromOsRelease(text);
    if (!name.empty()) return name;
  }
  return OsNameFromUname();
}

const std::vector<std::string>& DefaultOsReleasePaths()
{
  static const std::vector<std::string> paths = {"/etc/os-release", "/usr/lib/os-release"};
  return paths;
}

bool ParseMemInfo(const std::string& text, MemoryInfo& info)
{
  bool haveTotal = false, haveAvailable = false;
  MemoryInfo parsed;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string key, number, unit;
    fields >> key >> number >> unit;
    if (key != "MemTotal:" && key != "MemAvailable:") continue;
    std::uint64_t kB = 0;
    // The upper limit keeps the shift by 10 below from losing high bits.
    if (unit != "kB" || !ParseUnsigned(number, kB) || kB > (UINT64_MAX >> 10)) return false;
    if (key == "MemTotal:") {
      parsed.totalBytes = kB << 10;
      haveTotal = true;
    } else {
      parsed.availableBytes = kB << 10;
      haveAvailable = true;
    }
  }
  if (!haveTotal || !haveAvailable) return false;
  info = parsed;
  return true;
}

// Shifting by 20 divides by 1048576: 16384000 kB, held as 16777216000 bytes, gives 16000.
std::uint64_t MemoryTotalMB(const MemoryInfo& info) { return info.totalBytes >> 20; }

std::uint64_t MemoryInUseMB(const MemoryInfo& info)
{
  // The subtraction is unsigned and would wrap to a huge number.
  if (info.availableBytes > info.totalBytes) return 0;
  return (info.totalBytes - info.availableBytes) >> 20;
}

CpuLoadStatus ParseCpuTimes(const std::string& text, CpuTimes& times)
{
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    // The match is exact, so the per-processor lines "cpu0", "cpu1" and so on are passed over.
    if (key != "cpu") continue;
    // user nice system idle iowait irq softirq steal guest guest_nice; kernels before 2.6 stop after
    // idle. Guest time is already counted in user and nice time.
    std::uint64_t v[8] = {};
    int n = 0;
    for (std::string token; n < 8 && fields >> token; ++n)
      if (!ParseUnsigned(token, v[n])) return CPU_LOAD_FIRST_SAMPLE;
    // The first four counters are required because idle is the fourth; later ones that are absent
    // stay 0.
    if (n < 4) return CPU_LOAD_FIRST_SAMPLE;
    CpuTimes t;
    for (int i = 0; i < n; ++i) {
      if (t.total > UINT64_MAX - v[i]) return CPU_LOAD_FIRST_SAMPLE;
      t.total += v[i];
    }
    t.idle = v[3] + v[4];
    times = t;
    return CPU_LOAD_OK;
  }
  return CPU_LOAD_NO_COUNTER;
}

CpuLoadStatus CpuLoadBetween(const CpuTimes& first, const CpuTimes& second, double& percent)
{
  // Equal totals would divide by zero below, and a counter that went backwards would wrap in the
  // unsigned subtraction.
  if (second.total <= first.total || second.idle < first.idle) return CPU_LOAD_NO_VALUE;
  const std::uint64_t total = second.total - first.total;
  const std::uint64_t idle = second.idle - first.idle;
  if (idle > total) return CPU_LOAD_NO_VALUE;
  // Busy time is what is not idle: 400 ticks in total with 300 idle give 25 percent.
  percent = 100.0 * static_cast<double>(total - idle) / static_cast<double>(total);
  return CPU_LOAD_OK;
}

CpuLoadStatus MeasureCpuLoad(const std::string& statPath, const std::function<void()>& wait, double& percent)
{
  FileDescriptor file(statPath);
  if (file.Get() < 0) return CPU_LOAD_NOT_OPENED;
  std::string text;
  if (!ReadAll(file.Get(), text)) return CPU_LOAD_FIRST_SAMPLE;
  CpuTimes first;
  const CpuLoadStatus status = ParseCpuTimes(text, first);
  // A first sample without a cpu line keeps its own code, CPU_LOAD_NO_COUNTER.
  if (status != CPU_LOAD_OK) return status;

  if (wait) wait();

  CpuTimes second;
  // Any failure of the second sample, even a missing cpu line, is reported as
  // CPU_LOAD_SECOND_SAMPLE.
  if (!ReadAll(file.Get(), text) || ParseCpuTimes(text, second) != CPU_LOAD_OK) return CPU_LOAD_SECOND_SAMPLE;
  return CpuLoadBetween(first, second, percent);
}

}  // namespace QuorMonitor
