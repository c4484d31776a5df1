/*
 * Talks to a child process line by line: Command sends a line, Reply waits for the answer starting
 * with "= ", and other lines met on the way go to _events, where WaitEvent looks first.
 */
#include "KOSTestChild.h"

#include <chrono>

namespace kostest {

namespace {
using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point iDeadline)
{
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(iDeadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}
}  // namespace

bool Child::ReadLine(std::string& oLine, int iTimeoutMs)
{
  // Rounded up to whole seconds, so 1500 ms may wait 2 s; zero or less fails without looking for a
  // line.
  return iTimeoutMs > 0 && _live.ReadLine(oLine, (iTimeoutMs + 999) / 1000);
}

std::string Child::Command(const std::string& iLine, int iTimeoutMs)
{
  return Write(iLine) ? Reply(iTimeoutMs) : "";
}

std::string Child::Reply(int iTimeoutMs)
{
  const auto deadline = Clock::now() + std::chrono::milliseconds(iTimeoutMs);
  std::string line;
  while (ReadLine(line, MsLeft(deadline))) {
    if (line.rfind("= ", 0) == 0) return line;
    _events.push_back(line);
  }
  return "";
}

bool Child::WaitEvent(const std::string& iPrefix, int iTimeoutMs)
{
  for (const std::string& e : _events)
    if (e.rfind(iPrefix, 0) == 0) return true;
  const auto deadline = Clock::now() + std::chrono::milliseconds(iTimeoutMs);
  std::string line;
  while (ReadLine(line, MsLeft(deadline))) {
    _events.push_back(line);
    if (line.rfind(iPrefix, 0) == 0) return true;
  }
  return false;
}

bool Child::Kill(int iSignal)
{
  if (!_live.Started()) return false;
  _live.Kill(iSignal);
  // Wait gives 128 plus the signal number after a death by signal, so 137 for SIGKILL (9).
  return _live.Wait() == 128 + iSignal;
}

}  // namespace kostest
