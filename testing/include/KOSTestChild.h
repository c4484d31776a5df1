#pragma once

#include <string>
#include <vector>

#include "KOSTestProbe.h"

// A helper program run as a real child process that a test talks to while
// it runs: lines written to its standard input, lines read from its standard
// output (each read bounded by a time-out), and a kill at any moment.
//
//   kostest::Child child(kostest::ProgramBeside("kos_test_bus_probe"), {});
//   EXPECT_EQ(child.Command("declare A"), "= ok");
//   child.Kill(SIGKILL);
//
// Its standard error goes to the test's. The destructor kills and reaps it.
// One thread at a time.
namespace kostest {

class Child {
 public:
  Child(const std::string& iProgram, const std::vector<std::string>& iArgs, const EnvChanges& iEnv = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return _pid > 0; }
  int Pid() const { return _pid; }

  // Writes iLine and a newline.
  bool Write(const std::string& iLine);
  // The next line without its newline; false at the end of the output or
  // after iTimeoutMs.
  bool ReadLine(std::string& oLine, int iTimeoutMs = 30000);
  // Writes iLine and returns the first line that starts with "= " (its reply);
  // the lines read before it go to Events(). "" when none came in time.
  std::string Command(const std::string& iLine, int iTimeoutMs = 30000);
  // The next reply of a command written with Write, as Command reads it.
  std::string Reply(int iTimeoutMs = 30000);
  // Reads until a line of Events() starts with iPrefix; false after iTimeoutMs.
  bool WaitEvent(const std::string& iPrefix, int iTimeoutMs = 30000);
  std::vector<std::string>& Events() { return _events; }

  // Sends iSignal and reaps the child; true when it ended by that signal.
  bool Kill(int iSignal);
  // Waits for the end (at most iTimeoutMs); its exit code, or -1.
  int Wait(int iTimeoutMs = 30000);

 private:
  int _pid = -1;
  int _in = -1;
  int _out = -1;
  bool _reaped = false;
  std::string _pending;
  std::vector<std::string> _events;
};

}  // namespace kostest
