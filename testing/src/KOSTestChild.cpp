#include "KOSTestChild.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kostest {

namespace {
using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point iDeadline)
{
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(iDeadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}
}  // namespace

Child::Child(const std::string& iProgram, const std::vector<std::string>& iArgs, const EnvChanges& iEnv)
{
  int toChild[2], fromChild[2];
  if (::pipe2(toChild, O_CLOEXEC) != 0) return;
  if (::pipe2(fromChild, O_CLOEXEC) != 0) {
    ::close(toChild[0]);
    ::close(toChild[1]);
    return;
  }
  std::map<std::string, std::string> merged;
  for (char** entry = environ; entry && *entry; ++entry)
    if (const char* equals = std::strchr(*entry, '=')) merged[std::string(const_cast<const char*>(*entry), equals)] = equals + 1;
  for (const auto& [name, value] : iEnv) {
    if (value) merged[name] = *value;
    else merged.erase(name);
  }
  std::vector<std::string> envTexts, argTexts{iProgram};
  for (const auto& [name, value] : merged) envTexts.push_back(name + "=" + value);
  argTexts.insert(argTexts.end(), iArgs.begin(), iArgs.end());
  std::vector<char*> argv, envp;
  for (auto& t : argTexts) argv.push_back(t.data());
  argv.push_back(nullptr);
  for (auto& t : envTexts) envp.push_back(t.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, iProgram.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  if (rc != 0) {
    ::close(toChild[1]);
    ::close(fromChild[0]);
    return;
  }
  _pid = pid;
  _in = toChild[1];
  _out = fromChild[0];
}

Child::~Child()
{
  if (_pid > 0 && !_reaped) Kill(SIGKILL);
  if (_in >= 0) ::close(_in);
  if (_out >= 0) ::close(_out);
}

bool Child::Write(const std::string& iLine)
{
  if (_in < 0) return false;
  const std::string text = iLine + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(_in, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool Child::ReadLine(std::string& oLine, int iTimeoutMs)
{
  const auto deadline = Clock::now() + std::chrono::milliseconds(iTimeoutMs);
  for (;;) {
    if (auto newline = _pending.find('\n'); newline != std::string::npos) {
      oLine = _pending.substr(0, newline);
      _pending.erase(0, newline + 1);
      return true;
    }
    if (_out < 0) return false;
    struct pollfd p = {_out, POLLIN, 0};
    const int ready = ::poll(&p, 1, MsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(_out, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(_out);
      _out = -1;
      continue;
    }
    _pending.append(buffer, static_cast<std::size_t>(n));
  }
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
  if (_pid <= 0 || _reaped) return false;
  ::kill(_pid, iSignal);
  int status = 0;
  while (::waitpid(_pid, &status, 0) < 0 && errno == EINTR) {
  }
  _reaped = true;
  return WIFSIGNALED(status) && WTERMSIG(status) == iSignal;
}

int Child::Wait(int iTimeoutMs)
{
  if (_pid <= 0 || _reaped) return -1;
  const auto deadline = Clock::now() + std::chrono::milliseconds(iTimeoutMs);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(_pid, &status, WNOHANG);
    if (r == _pid) {
      _reaped = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (r < 0 && errno != EINTR) return -1;
    if (MsLeft(deadline) == 0) return -1;
    ::poll(nullptr, 0, 5);  // a bounded poll of the child's state, not a synchronisation
  }
}

}  // namespace kostest
