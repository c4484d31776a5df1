#include "KOSSessionTestSupport.h"

#include <cerrno>
#include <csignal>
#include <sstream>
#include <utility>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KOSSysLog.h"
#include "KOSTestTempDir.h"

extern char** environ;

namespace kossession {

LiveChild::LiveChild(const std::vector<std::string>& iArgs)
{
  std::vector<std::string> args = iArgs;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  pid_t pid;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return;
  }
  _pid = pid;
  _out = fds[0];
}

LiveChild::~LiveChild()
{
  Kill();
  if (_out >= 0) ::close(_out);
}

std::string LiveChild::ReadLine()
{
  for (;;) {
    if (const std::size_t end = _pending.find('\n'); end != std::string::npos) {
      std::string line = _pending.substr(0, end);
      _pending.erase(0, end + 1);
      return line;
    }
    char buffer[256];
    const ssize_t n = _out < 0 ? 0 : ::read(_out, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::exchange(_pending, std::string());
    _pending.append(buffer, static_cast<std::size_t>(n));
  }
}

bool LiveChild::Kill()
{
  if (_pid <= 0) return false;
  ::kill(_pid, SIGKILL);
  int status = 0;
  while (::waitpid(_pid, &status, 0) < 0 && errno == EINTR) {
  }
  _pid = -1;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

int Reports(const std::string& iSource)
{
  std::istringstream log(kostest::ReadFile(KOSSysErrorLogPath()));
  int n = 0;
  for (std::string line; std::getline(log, line);)
    if (line.find(">> ASSERT ON ") != std::string::npos && line.find(iSource) != std::string::npos) ++n;
  return n;
}

}  // namespace kossession
