#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

// Runs a helper program (a "probe") as a real child process with its own
// environment and captures what it did: its standard output and error and
// how it ended. Environment-switch tests start one child per case this way,
// since switches are read once per process.
//
//   auto r = kostest::RunProbe(kostest::ProgramBeside("my_probe"), {"getenv", "X"},
//                              {{"X", "1"}, {"Y", std::nullopt}});
//   EXPECT_TRUE(r.Exited(0)) << r.Describe();
//
// The child inherits this process's environment (so the test root and the
// XDG directories of the test main), with the changes applied: a value sets
// the variable, std::nullopt removes it. Its standard input is /dev/null.

namespace kostest {

using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct ProbeResult {
  bool started = false;   // the program could be started
  bool timedOut = false;  // killed after the time-out
  bool exited = false;    // ended by exit; exitCode is valid
  int exitCode = -1;
  bool signaled = false;  // ended by a signal; signal is valid
  int signal = 0;
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error

  bool Exited(int iCode) const { return exited && exitCode == iCode; }
  bool KilledBy(int iSignal) const { return signaled && signal == iSignal; }
  // A one-paragraph account for failure messages.
  std::string Describe() const;
};

// Runs iProgram (an absolute path) with iArgs and waits for it, at most
// iTimeoutSeconds (then it is killed with SIGKILL). Thread-safe.
ProbeResult RunProbe(const std::string& iProgram, const std::vector<std::string>& iArgs,
                     const EnvChanges& iEnv = {}, int iTimeoutSeconds = 120);

// Absolute path of iName in the directory of the running test program,
// where every program and test library of the build lands.
std::string ProgramBeside(const std::string& iName);

}  // namespace kostest
