#pragma once

#include <string>
#include <vector>

#include "KOSTestLiveChild.h"

// A probe program driven by commands (a LiveChild): each command written on
// its standard input answers one line starting with "= "; other lines it
// prints meanwhile are events.
//
//   kostest::Child child(kostest::ProgramBeside("kos_test_bus_probe"), {});
//   EXPECT_EQ(child.Command("declare A"), "= ok");
//   child.Kill(SIGKILL);
//
// One thread at a time; the destructor kills and reaps a child still running.
namespace kostest {

class Child {
 public:
  Child(const std::string& iProgram, const std::vector<std::string>& iArgs, const EnvChanges& iEnv = {})
      : _live(iProgram, iArgs, iEnv), _pid(_live.Pid())
  {
  }

  bool Started() const { return _live.Started(); }
  int Pid() const { return _pid; }

  bool Write(const std::string& iLine) { return _live.Send(iLine); }
  // The next line; false at the end of the output or after iTimeoutMs.
  bool ReadLine(std::string& oLine, int iTimeoutMs = 30000);
  // Writes iLine and returns its reply (the first line that starts with
  // "= "); the lines before it go to Events(). "" when none came in time.
  std::string Command(const std::string& iLine, int iTimeoutMs = 30000);
  // The next reply of a command written with Write.
  std::string Reply(int iTimeoutMs = 30000);
  // Reads until a line of Events() starts with iPrefix; false after iTimeoutMs.
  bool WaitEvent(const std::string& iPrefix, int iTimeoutMs = 30000);
  std::vector<std::string>& Events() { return _events; }

  // Sends iSignal and reaps the child; true when it ended by that signal.
  bool Kill(int iSignal);

 private:
  LiveChild _live;
  int _pid;
  std::vector<std::string> _events;
};

}  // namespace kostest
