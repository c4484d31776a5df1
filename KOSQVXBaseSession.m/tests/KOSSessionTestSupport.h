#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace kossession {

// A child process of a test that keeps running while the test goes on: its
// standard output is a pipe the test reads line by line. The destructor
// kills (SIGKILL) and reaps it when it still runs.
class LiveChild {
 public:
  // Starts iArgs[0] (an absolute path) with the rest as arguments.
  explicit LiveChild(const std::vector<std::string>& iArgs);
  ~LiveChild();
  LiveChild(const LiveChild&) = delete;
  LiveChild& operator=(const LiveChild&) = delete;

  bool Started() const { return _pid > 0; }
  // The next line of its output without the line feed; "" at its end.
  std::string ReadLine();
  // SIGKILL, then waits for it; true when it died of the signal.
  bool Kill();

 private:
  pid_t _pid = -1;
  int _out = -1;
  std::string _pending;
};

// Assertion reports of iSource written to the error log so far.
int Reports(const std::string& iSource);

}  // namespace kossession
