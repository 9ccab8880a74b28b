// Runs a sample program under a key script (SampleHarness.h), on the display that exists or on a private
// Xvfb server when there is none.
//
//   QuorSampleDriver [--xvfb | --display auto] [--workdir DIR] [--log FILE] [--status FILE] [--echo]
//                    [--env NAME=VALUE]... [--timeout SECONDS] --script FILE -- PROGRAM [ARGS...]
//
// --xvfb always starts Xvfb; the default (--display auto) uses $DISPLAY when it answers and Xvfb else.
// Progress goes to standard error as "[driver] ..." lines; the exit code is 0 when the script ran through,
// 1 when a step failed (the reason is printed with the program's last output lines), 2 on bad arguments.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "SampleHarness.h"

namespace {

int Usage(const char* why)
{
  std::cerr
      << "QuorSampleDriver: " << why << "\n"
      << "usage: QuorSampleDriver [--xvfb | --display auto] [--workdir DIR] [--log FILE] [--status FILE]"
         " [--echo] [--env NAME=VALUE]... [--timeout SECONDS] --script FILE -- PROGRAM [ARGS...]\n";
  return 2;
}

std::string LastLines(const std::string& text, int count)
{
  size_t pos = text.size();
  for (int i = 0; i <= count && pos > 0; ++i) {
    const size_t nl = text.rfind('\n', pos - 1);
    if (nl == std::string::npos) {
      pos = 0;
      break;
    }
    pos = nl;
  }
  return text.substr(pos);
}

}  // namespace

int main(int argc, char** argv)
{
  bool forceXvfb = false;
  bool echo = false;
  std::string workdir, logPath, scriptPath, statusPath;
  double timeout = 600;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> program;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--") {
      for (int j = i + 1; j < argc; ++j) program.push_back(argv[j]);
      break;
    } else if (arg == "--xvfb") {
      forceXvfb = true;
    } else if (arg == "--display" && hasValue) {
      if (std::string(argv[++i]) != "auto") return Usage("--display takes 'auto'");
    } else if (arg == "--echo") {
      echo = true;
    } else if (arg == "--workdir" && hasValue) {
      workdir = argv[++i];
    } else if (arg == "--log" && hasValue) {
      logPath = argv[++i];
    } else if (arg == "--status" && hasValue) {
      statusPath = argv[++i];
    } else if (arg == "--script" && hasValue) {
      scriptPath = argv[++i];
    } else if (arg == "--timeout" && hasValue) {
      timeout = std::atof(argv[++i]);
    } else if (arg == "--env" && hasValue) {
      const std::string kv = argv[++i];
      const size_t eq = kv.find('=');
      if (eq == std::string::npos || eq == 0) return Usage("--env takes NAME=VALUE");
      env.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    } else {
      return Usage(("unknown argument " + arg).c_str());
    }
  }
  if (program.empty()) return Usage("no program after --");
  if (scriptPath.empty()) return Usage("no --script");
  std::ifstream scriptFile(scriptPath);
  if (!scriptFile) return Usage(("cannot read the script " + scriptPath).c_str());
  std::stringstream script;
  script << scriptFile.rdbuf();

  // A closed pipe to the program must not end the driver: the script reports it instead.
  signal(SIGPIPE, SIG_IGN);

  quorsample::XServer xserver;
  const char* display = std::getenv("DISPLAY");
  std::string useDisplay;
  if (!forceXvfb && display && *display && quorsample::DisplayAnswers(display)) {
    useDisplay = display;
    std::cerr << "[driver] using the display " << useDisplay << "\n";
  } else {
    std::string error;
    if (!xserver.Start(&error)) {
      std::cerr << "[driver] FAILED: no display and no Xvfb: " << error << "\n";
      return 1;
    }
    useDisplay = xserver.Display();
    std::cerr << "[driver] started Xvfb on " << useDisplay << "\n";
  }
  if (xserver.Display().empty()) {
    env.emplace_back("DISPLAY", useDisplay);
  } else {
    for (const auto& e : xserver.Environment()) env.push_back(e);
  }

  quorsample::SampleProcess process;
  if (echo) process.SetEcho("  | ");
  if (!logPath.empty()) process.SetLogFile(logPath);
  std::string error;
  if (!process.Start(program, env, workdir, &error)) {
    std::cerr << "[driver] FAILED: cannot start " << program[0] << ": " << error << "\n";
    return 1;
  }
  quorsample::ScriptOptions options;
  options.workdir = workdir;
  options.statusFile = statusPath;
  options.progress = [](const std::string& text) { std::cerr << "[driver] " << text << "\n"; };
  const bool ok = quorsample::RunScript(process, script.str(), options, &error);
  int code = 0;
  if (!ok) {
    std::cerr << "[driver] FAILED at " << scriptPath << " " << error << "\n"
              << "[driver] last output of " << program[0] << ":" << LastLines(process.Output(), 15) << "\n";
    process.Kill();
    return 1;
  }
  if (!process.WaitExit(timeout, &code)) {
    std::cerr << "[driver] FAILED: " << program[0] << " still runs after its script; stopped\n";
    process.Kill();
    return 1;
  }
  std::cerr << "[driver] " << program[0] << " ended with " << code << "\n";
  return code == 0 ? 0 : 1;
}
