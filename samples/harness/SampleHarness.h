// Drives a sample program the way a person at its console would: a private X server when there is no
// display, keys written to its standard input, its console output watched for the messages each key
// prints, files waited for, and its exit taken within a time limit. The headless tests of the samples and
// scripts/demo.sh (through QuorSampleDriver) use it.
//
//   quorsample::XServer x;
//   if (!x.Start(&error)) ...;                     // sets nothing globally; pass x.Display() on
//   quorsample::SampleProcess p;
//   p.Start({program}, {{"DISPLAY", x.Display()}}, workdir, &error);
//   p.SendKeys("q");                               // one key and its line end
//   p.WaitFor("QuorKX_RegisterDepthDataCallback", 10.0);
//   p.CloseInput(); p.WaitExit(5.0, &code);
#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorsample {

// A private Xvfb server on a display number it picks itself (-displayfd); stopped by the destructor.
class XServer {
public:
  XServer() = default;
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  ~XServer();

  // Starts "Xvfb" from PATH with one 24-bit screen of the given size; false with the reason when it does
  // not come up within timeoutSeconds.
  bool Start(std::string* error, int width = 1280, int height = 1024, double timeoutSeconds = 15.0);
  void Stop();
  // ":N" once started.
  const std::string& Display() const { return display_; }
  // What a program drawing on this server takes into its environment: DISPLAY, and a session message bus
  // that does not exist. No bus belongs to a private server; with none named, the bus library launches
  // one for the display from a child that the window toolkit's bus thread forks, and in a sanitizer
  // build that child can hang for good in the allocator lock the fork copied, with the toolkit waiting
  // for it when the program closes its windows.
  std::vector<std::pair<std::string, std::string>> Environment() const;

private:
  pid_t pid_ = -1;
  std::string display_;
};

// True when the X display named by `display` accepts a connection (checked by a short-lived child, so
// that no X library is linked here).
bool DisplayAnswers(const std::string& display);

// One run of a program with its standard input on a pipe and standard output and error merged into one
// stream that is kept, optionally echoed and written to a log.
class SampleProcess {
public:
  SampleProcess() = default;
  SampleProcess(const SampleProcess&) = delete;
  SampleProcess& operator=(const SampleProcess&) = delete;
  ~SampleProcess();  // kills a program still running

  // argv[0] is the program's path. `env` adds to (or replaces in) this process's environment.
  bool Start(const std::vector<std::string>& argv,
             const std::vector<std::pair<std::string, std::string>>& env, const std::string& workdir,
             std::string* error);

  // Each character of `keys` as the sample reads it: the key followed by a line end.
  bool SendKeys(const std::string& keys);
  // Raw bytes, unchanged.
  bool SendRaw(const std::string& bytes);
  void CloseInput();
  bool Signal(int signalNumber);

  // Waits until the output after the last match contains a match of the ECMAScript regular expression;
  // the next wait starts behind it. False on timeout or when the program ended without printing it.
  bool WaitFor(const std::string& regex, double timeoutSeconds, std::string* matched = nullptr);
  // Waits for the program to end; false on timeout (the program keeps running). `status`: the exit code,
  // or 128 + signal number when a signal ended it.
  bool WaitExit(double timeoutSeconds, int* status);
  bool Running();
  void Kill();

  std::string Output() const;
  // Echo every output line to this process's standard error with a prefix (empty: no echo).
  void SetEcho(const std::string& prefix) { echoPrefix_ = prefix; }
  void SetLogFile(const std::string& path) { logPath_ = path; }

private:
  void readLoop(int fd);

  pid_t pid_ = -1;
  int input_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::string output_;
  size_t searchFrom_ = 0;
  bool outputClosed_ = false;
  std::string echoPrefix_;
  std::string logPath_;
};

// A key script: one command a line, '#' starts a comment.
//   key <characters>                 each character as a key (SendKeys)
//   raw <text>                       the text and a line end, unchanged
//   wait <seconds> <regex>           WaitFor
//   sleep <seconds>
//   file <seconds> <path>            wait until the file exists and is not empty (path relative to the
//                                    program's working directory)
//   status <seconds> <name> <value>  wait until the line "<name> <n>" of the status file has n >= value;
//                                    prints progress while waiting
//   watch <seconds> <name>...        let the program run that long, printing the status file's values of
//                                    the names every 2 s
//   say <text>                       print the text (progress for a person watching)
//   signal <INT|TERM|HUP>
//   close                            close the program's standard input
//   exit <seconds> [code]            wait for the program's end (and check its exit code)
struct ScriptOptions {
  std::string workdir;                               // base of relative file paths
  std::string statusFile;                            // file read by "status" (relative to workdir)
  std::function<void(const std::string&)> progress;  // progress lines; null: none
};

// Runs the script against a started process; false with the failing line and the reason.
bool RunScript(SampleProcess& process, const std::string& scriptText, const ScriptOptions& options,
               std::string* error);

// Reads "<name> <integer>" lines of a status file; -1 when the name is missing or the file unreadable.
long long ReadStatusValue(const std::string& path, const std::string& name);

}  // namespace quorsample
