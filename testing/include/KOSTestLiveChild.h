#pragma once

#include <string>
#include <vector>

#include "KOSTestProbe.h"

namespace kostest {

// A helper program run as a long-lived child that a test drives: lines go to
// its standard input, lines come back from its standard output (its standard
// error is the test's). Closing its input asks it to end; Kill ends it at
// once. The destructor kills and reaps a child still running.
class LiveChild {
 public:
  LiveChild(const std::string& iProgram, const std::vector<std::string>& iArgs, const EnvChanges& iEnv = {});
  ~LiveChild();
  LiveChild(const LiveChild&) = delete;
  LiveChild& operator=(const LiveChild&) = delete;

  bool Started() const { return _pid > 0; }
  // Its process id while it runs (-1 once waited for).
  int Pid() const { return _pid; }
  // Writes iLine and a newline; false when the child is gone.
  bool Send(const std::string& iLine);
  // The next line without its newline; false at the end of its output or
  // after iTimeoutSeconds.
  bool ReadLine(std::string& oLine, int iTimeoutSeconds = 60);
  void CloseInput();
  void Kill(int iSignal);
  // Waits for the end: the exit code, or 128 + the signal.
  int Wait();

 private:
  int _pid = -1;
  int _in = -1;
  int _out = -1;
  std::string _pending;
};

}  // namespace kostest
