/*
 * Launches child processes with fork and exec and drives them by polling. An X server reports its
 * display number through a pipe, and the program under test then runs with its input and output on
 * pipes. A reader thread collects the program's output in a mutex-guarded buffer while the
 * caller's thread sends keys and searches that buffer with regular expressions. Waits are loops of
 * short sleeps against a steady clock, so a wall clock change does not disturb them. A child may
 * be reaped once, so the exit status is stored as soon as any method sees the end. The script
 * runner at the end translates text commands into these calls and stops at the first that fails.
 */
#include "SampleHarness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>

extern char** environ;

namespace quorsample {

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start)
{
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Zero and negative times return at once, so a caller may pass a computed remainder. 0.01 becomes
// 10000 microseconds.
void SleepSeconds(double s)
{
  if (s > 0) std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long long>(s * 1e6)));
}

// Decodes a waitpid status into the shell's convention.
int ExitCodeOf(int status)
{
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGTERM (15) gives 143, which looks the same as a plain exit with 143.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Polls with WNOHANG, so a timeout of 0 makes a single check without sleeping. True means the
// child has been reaped: its pid may be reused by the system, and the caller must not signal or
// wait for it again. False covers both the timeout and a waitpid error, such as no such child.
bool WaitChild(pid_t pid, double timeoutSeconds, int* code)
{
  const Clock::time_point start = Clock::now();
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (code) *code = ExitCodeOf(status);
      return true;
    }
    if (r < 0 && errno != EINTR) return false;
    if (SecondsSince(start) >= timeoutSeconds) return false;
    SleepSeconds(0.01);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// XServer

XServer::~XServer() { Stop(); }

std::vector<std::pair<std::string, std::string>> XServer::Environment() const
{
  return {{"DISPLAY", display_}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorsample-no-bus"}};
}

bool XServer::Start(std::string* error, int width, int height, double timeoutSeconds)
{
  // A second Start replaces the first server instead of losing track of its pid.
  Stop();
  int fds[2];
  if (pipe(fds) != 0) {
    if (error) *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    if (error) *error = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (pid == 0) {
    close(fds[0]);
    // The server's own chatter (font paths, keyboard maps) is of no use to a test log.
    const int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    // This pipe is made without O_CLOEXEC because the write end has to survive exec: the server
    // gets its descriptor number as text and writes the display number there.
    const std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
           "-noreset", static_cast<char*>(nullptr));
    // Reached when exec fails. _exit skips the exit handlers and stream buffers copied from the
    // parent.
    _exit(127);
  }
  // The parent must drop its copy of the write end, or the read below would never see end of file
  // when the server closes its own.
  close(fds[1]);
  pid_ = pid;
  std::string number;
  const Clock::time_point start = Clock::now();
  while (SecondsSince(start) < timeoutSeconds) {
    pollfd p{fds[0], POLLIN, 0};
    // Waiting in slices of 100 ms lets the loop look at the deadline and at the child's state even
    // when nothing arrives.
    const int r = poll(&p, 1, 100);
    if (r > 0) {
      char buffer[32];
      const ssize_t n = read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      // The number may come in pieces, so they are collected until the line end shows that it is
      // complete.
      number.append(buffer, static_cast<size_t>(n));
      if (number.find('\n') != std::string::npos) break;
    }
    int code = 0;
    if (WaitChild(pid_, 0.0, &code)) {
      // The child is already reaped here; clearing the pid keeps a later Stop from signalling a
      // stranger.
      pid_ = -1;
      close(fds[0]);
      if (error)
        *error = "Xvfb ended at start with status " + std::to_string(code) +
                 (code == 127 ? " (not installed? scripts/install-deps.sh installs it)" : "");
      return false;
    }
  }
  close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.pop_back();
  // After the line end is stripped, "99\n" leaves "99" and the display becomes ":99". Empty or
  // non-numeric text stops the server.
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
    Stop();
    if (error) *error = "Xvfb gave no display number within " + std::to_string(timeoutSeconds) + " s";
    return false;
  }
  display_ = ":" + number;
  return true;
}

// Asks with SIGTERM first and gives the server 5 s to end by itself before SIGKILL. Resetting the
// pid makes repeated calls, including the destructor's, do nothing more.
void XServer::Stop()
{
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    if (!WaitChild(pid_, 5.0, nullptr)) {
      kill(pid_, SIGKILL);
      WaitChild(pid_, 5.0, nullptr);
    }
  }
  pid_ = -1;
  display_.clear();
}

// Connects to the server's Unix socket directly from this process and closes it again. No X
// handshake takes place, so success means that something is listening, not that it would accept a
// client.
bool DisplayAnswers(const std::string& display)
{
  // Local displays ":N" or ":N.S" listen on /tmp/.X11-unix/XN; others are left to the program.
  if (display.empty()) return false;
  if (display[0] != ':') return true;
  // Cuts off the colon and the screen part: in ":99.0" the dot is at index 3, so 2 characters from
  // index 1 give "99".
  const std::string number =
      display.substr(1, display.find('.') == std::string::npos ? std::string::npos : display.find('.') - 1);
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return false;
  const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = "/tmp/.X11-unix/X" + number;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(s);
  return ok;
}

// ---------------------------------------------------------------------------------------------------
// SampleProcess

SampleProcess::~SampleProcess()
{
  // The order matters: ending the program closes its end of the output pipe, which lets the reader
  // thread finish and be joined. Destroying a thread that is still joinable would terminate the
  // harness.
  Kill();
  if (reader_.joinable()) reader_.join();
  if (input_ >= 0) close(input_);
}

// Returns true once the fork succeeds. A failure to enter the folder or to execute the program
// shows up later, as exit code 126 or 127 from WaitExit.
bool SampleProcess::Start(const std::vector<std::string>& argv,
                          const std::vector<std::pair<std::string, std::string>>& env,
                          const std::string& workdir, std::string* error)
{
  if (argv.empty()) {
    if (error) *error = "no program";
    return false;
  }
  int in[2], out[2];
  // With O_CLOEXEC the pipe ends do not leak into executed programs. A leaked write end of the
  // input pipe would keep the sample from seeing end of input after CloseInput.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    if (error) *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  // The environment is built before fork: only async-signal-safe calls after it.
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // An inherited entry whose name is in `env` is left out, so the new value does not compete
    // with an old one of the same name.
    for (const auto& kv : env) replaced = replaced || kv.first == name;
    if (!replaced) environment.push_back(entry);
  }
  for (const auto& kv : env) environment.push_back(kv.first + "=" + kv.second);
  std::vector<char*> envp, args;
  // These arrays point into the strings of `environment` and `argCopy`, so neither vector may
  // change between here and execve.
  for (auto& e : environment) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  std::vector<std::string> argCopy = argv;
  for (auto& a : argCopy) args.push_back(&a[0]);
  args.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) {
    if (error) *error = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (pid == 0) {
    // dup2 clears the close-on-exec flag on the copies, so descriptors 0, 1 and 2 stay open in the
    // program while the originals close.
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    // Its own process group, so that a terminal's Ctrl+C reaches the harness and not the sample twice.
    setpgid(0, 0);
    // The folder changes before execve, so a relative program path is resolved against `workdir`.
    if (!workdir.empty() && chdir(workdir.c_str()) != 0) _exit(126);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  // While the parent held this write end, the reader would never get end of file.
  close(out[1]);
  pid_ = pid;
  input_ = in[1];
  exited_ = false;
  // The thread reads the log path and echo prefix without a lock, so SetLogFile and SetEcho belong
  // before Start.
  reader_ = std::thread(&SampleProcess::readLoop, this, out[0]);
  return true;
}

// Runs on the reader thread until the output pipe ends, and owns `fd`.
void SampleProcess::readLoop(int fd)
{
  std::ofstream log;
  if (!logPath_.empty()) log.open(logPath_, std::ios::out | std::ios::trunc);
  std::string line;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    {
      // The lock covers just the append, so slow log or console writes do not hold up WaitFor and
      // Output.
      std::lock_guard<std::mutex> lock(mutex_);
      output_.append(buffer, static_cast<size_t>(n));
    }
    if (log.is_open()) log.write(buffer, n).flush();
    // Echo works in whole lines: a part without a line end stays in `line` for the next read, so
    // "ab" and then "c\n" print as one "abc".
    if (!echoPrefix_.empty()) {
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] == '\n') {
          std::cerr << echoPrefix_ << line << '\n';
          line.clear();
        } else {
          line += buffer[i];
        }
      }
    }
  }
  if (!echoPrefix_.empty() && !line.empty()) std::cerr << echoPrefix_ << line << '\n';
  close(fd);
  std::lock_guard<std::mutex> lock(mutex_);
  // Set after the last append, so whoever sees it true under the lock also sees the complete
  // output.
  outputClosed_ = true;
}

// A pipe may take fewer bytes than offered, so the loop goes on from `done`. It blocks while the
// pipe is full and the program does not read.
bool SampleProcess::SendRaw(const std::string& bytes)
{
  if (input_ < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(input_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// "ab" is sent as "a\nb\n".
bool SampleProcess::SendKeys(const std::string& keys)
{
  for (char c : keys) {
    if (!SendRaw(std::string(1, c) + "\n")) return false;
  }
  return true;
}

void SampleProcess::CloseInput()
{
  if (input_ >= 0) close(input_);
  // The -1 makes later sends return false and keeps the destructor from closing the descriptor
  // twice.
  input_ = -1;
}

// `exited_` guards against signalling a pid that was reaped and may now belong to another process.
bool SampleProcess::Signal(int signalNumber) { return pid_ > 0 && !exited_ && kill(pid_, signalNumber) == 0; }

bool SampleProcess::WaitFor(const std::string& pattern, double timeoutSeconds, std::string* matched)
{
  const std::regex re(pattern, std::regex::ECMAScript);
  const Clock::time_point start = Clock::now();
  for (;;) {
    bool closed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::smatch m;
      // The search sees the unread remainder alone, so text consumed by an earlier match cannot
      // match again.
      const std::string rest = output_.substr(searchFrom_);
      if (std::regex_search(rest, m, re)) {
        if (matched) *matched = m.str(0);
        // Positions are relative to the remainder: with `searchFrom_` at 100, a match at 20 of
        // length 5 moves it to 125.
        searchFrom_ += static_cast<size_t>(m.position(0) + m.length(0));
        return true;
      }
      // Read under the same lock as the search; if it is true, nothing can follow the text just
      // searched and waiting longer is pointless.
      closed = outputClosed_;
    }
    // Checked after the search, so even a timeout of 0 looks at the output once.
    if (closed || SecondsSince(start) >= timeoutSeconds) return false;
    SleepSeconds(0.01);
  }
}

bool SampleProcess::WaitExit(double timeoutSeconds, int* status)
{
  if (pid_ <= 0) return false;
  if (!exited_) {
    int code = 0;
    if (!WaitChild(pid_, timeoutSeconds, &code)) return false;
    exited_ = true;
    status_ = code;
    // Joining the reader here means that Output holds the program's last lines when this call
    // returns.
    if (reader_.joinable()) reader_.join();
  }
  if (status) *status = status_;
  return true;
}

// This check can itself reap the child, so it stores the status for a later WaitExit. It does not
// join the reader, so final output may still be arriving when it returns false.
bool SampleProcess::Running()
{
  if (pid_ <= 0 || exited_) return false;
  int code = 0;
  if (WaitChild(pid_, 0.0, &code)) {
    exited_ = true;
    status_ = code;
    return false;
  }
  return true;
}

void SampleProcess::Kill()
{
  if (Running()) {
    kill(pid_, SIGKILL);
    WaitExit(10.0, nullptr);
  }
}

std::string SampleProcess::Output() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return output_;
}

// ---------------------------------------------------------------------------------------------------
// Scripts

long long ReadStatusValue(const std::string& path, const std::string& name)
{
  // The file is opened anew on each call, which lets polling callers see what the program has
  // written since.
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    long long value = 0;
    // Lines that are not a name followed by an integer are passed over, and the first line with
    // the name wins.
    if (fields >> key >> value && key == name) return value;
  }
  return -1;
}

namespace {

std::string Resolve(const std::string& workdir, const std::string& path)
{
  // "out/a.txt" in "/run" becomes "/run/out/a.txt"; absolute and empty paths stay as they are.
  if (path.empty() || path[0] == '/' || workdir.empty()) return path;
  return workdir + "/" + path;
}

// Leaves the stream right behind the number, where RestOf or further fields continue. Negative
// times are refused.
bool ParseSeconds(std::istringstream& in, double* seconds)
{
  return static_cast<bool>(in >> *seconds) && *seconds >= 0;
}

// Leading blanks go but trailing ones stay, so a blank at the end of a "wait" line is part of its
// pattern.
std::string RestOf(std::istringstream& in)
{
  std::string rest;
  std::getline(in, rest);
  const size_t first = rest.find_first_not_of(" \t");
  return first == std::string::npos ? std::string() : rest.substr(first);
}

}  // namespace

// Stops at the first failing command and leaves the process as it is; ending it is up to the
// caller or the destructor.
bool RunScript(SampleProcess& process, const std::string& scriptText, const ScriptOptions& options,
               std::string* error)
{
  std::istringstream script(scriptText);
  std::string line;
  int number = 0;
  // Captures `line` and `number` by reference, so the message names the line being run. It returns
  // false so that a command can fail in one return statement.
  auto fail = [&](const std::string& why) {
    if (error) *error = "line " + std::to_string(number) + " (" + line + "): " + why;
    return false;
  };
  auto say = [&](const std::string& text) {
    if (options.progress) options.progress(text);
  };
  while (std::getline(script, line)) {
    ++number;
    // The cut happens before the command is known, so a pattern, path or text cannot contain '#'.
    const size_t hash = line.find('#');
    const std::string body = hash == std::string::npos ? line : line.substr(0, hash);
    std::istringstream in(body);
    std::string command;
    if (!(in >> command)) continue;
    double seconds = 0;
    if (command == "key") {
      const std::string keys = RestOf(in);
      if (keys.empty()) return fail("no key");
      std::string spaced;
      for (char c : keys) {
        // Spaces just separate keys for the reader: "key a b" sends a and b.
        if (c != ' ') spaced += c;
      }
      if (!process.SendKeys(spaced)) return fail("the program no longer reads its input");
    } else if (command == "raw") {
      if (!process.SendRaw(RestOf(in) + "\n")) return fail("the program no longer reads its input");
    } else if (command == "wait") {
      if (!ParseSeconds(in, &seconds)) return fail("wait <seconds> <regex>");
      const std::string pattern = RestOf(in);
      if (!process.WaitFor(pattern, seconds)) {
        return fail(process.Running() ? "not printed within " + std::to_string(seconds) + " s"
                                      : "the program ended without printing it");
      }
    } else if (command == "sleep") {
      if (!ParseSeconds(in, &seconds)) return fail("sleep <seconds>");
      SleepSeconds(seconds);
    } else if (command == "file") {
      if (!ParseSeconds(in, &seconds)) return fail("file <seconds> <path>");
      const std::string path = Resolve(options.workdir, RestOf(in));
      const Clock::time_point start = Clock::now();
      for (;;) {
        struct stat st {};
        // Tested before the deadline and the process state, so a file that is already there passes
        // even if the program has ended.
        if (stat(path.c_str(), &st) == 0 && st.st_size > 0) break;
        if (SecondsSince(start) >= seconds)
          return fail(path + " not written within " + std::to_string(seconds) + " s");
        if (!process.Running()) return fail("the program ended before writing " + path);
        SleepSeconds(0.05);
      }
    } else if (command == "status") {
      std::string name;
      long long target = 0;
      if (!ParseSeconds(in, &seconds) || !(in >> name >> target))
        return fail("status <seconds> <name> <value>");
      const std::string path = Resolve(options.workdir, options.statusFile);
      if (options.statusFile.empty()) return fail("no status file given");
      const Clock::time_point start = Clock::now();
      // ReadStatusValue gives -1 for a missing name, so -2 differs from any first reading of that
      // kind. With the last report at -10 s, the first round reports at once.
      long long last = -2;
      double lastReport = -10;
      for (;;) {
        const long long value = ReadStatusValue(path, name);
        if (value >= target) {
          say(name + " " + std::to_string(value) + " (reached " + std::to_string(target) + ")");
          break;
        }
        // Progress appears when the value has changed, and at most once a second.
        if (value != last && SecondsSince(start) - lastReport >= 1.0) {
          say(name + " " + std::to_string(value < 0 ? 0 : value) + " of " + std::to_string(target) + " ...");
          last = value;
          lastReport = SecondsSince(start);
        }
        if (SecondsSince(start) >= seconds) {
          return fail(name + " stayed at " + std::to_string(value < 0 ? 0 : value) + ", below " +
                      std::to_string(target) + ", for " + std::to_string(seconds) + " s");
        }
        if (!process.Running())
          return fail("the program ended before " + name + " reached " + std::to_string(target));
        SleepSeconds(0.1);
      }
    } else if (command == "watch") {
      if (!ParseSeconds(in, &seconds)) return fail("watch <seconds> <name>...");
      if (options.statusFile.empty()) return fail("no status file given");
      std::vector<std::string> names;
      for (std::string name; in >> name;) names.push_back(name);
      const std::string path = Resolve(options.workdir, options.statusFile);
      const Clock::time_point start = Clock::now();
      for (;;) {
        const double elapsed = SecondsSince(start);
        // This `line` hides the script's line inside the loop; `fail` still quotes the outer one.
        std::string line =
            std::to_string(static_cast<int>(elapsed)) + " s of " + std::to_string(static_cast<int>(seconds));
        for (const std::string& name : names) {
          const long long value = ReadStatusValue(path, name);
          line += ", " + name + " " + std::to_string(value < 0 ? 0 : value);
        }
        say(line);
        // The final report comes before this test, and the test before the process check, so a
        // program that ends during the last pause does not fail the watch.
        if (elapsed >= seconds) break;
        if (!process.Running()) return fail("the program ended while it was watched");
        // The last pause is shortened to end on time: a 5 s watch reports at about 0, 2, 4 and 5
        // s.
        SleepSeconds(std::min(2.0, seconds - elapsed));
      }
    } else if (command == "say") {
      say(RestOf(in));
    } else if (command == "signal") {
      std::string name;
      in >> name;
      // An unknown or absent name gives 0, which is refused below.
      const int sig = name == "INT" ? SIGINT : name == "TERM" ? SIGTERM : name == "HUP" ? SIGHUP : 0;
      if (sig == 0) return fail("signal INT, TERM or HUP");
      if (!process.Signal(sig)) return fail("the program is not running");
    } else if (command == "close") {
      process.CloseInput();
    } else if (command == "exit") {
      if (!ParseSeconds(in, &seconds)) return fail("exit <seconds> [code]");
      int expected = 0;
      // Without a code on the line the extraction fails and any exit code is accepted; "exit 5 0"
      // demands 0.
      const bool check = static_cast<bool>(in >> expected);
      int code = 0;
      if (!process.WaitExit(seconds, &code))
        return fail("the program did not end within " + std::to_string(seconds) + " s");
      if (check && code != expected) {
        return fail("the program ended with " + std::to_string(code) + ", not " + std::to_string(expected));
      }
    } else {
      return fail("unknown command '" + command + "'");
    }
  }
  return true;
}

}  // namespace quorsample
