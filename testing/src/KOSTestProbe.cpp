/*
 * Runs a program to its end or to a time limit and collects its status and both output streams.
 * RunProbe gives the child /dev/null as input, drains two pipes until both close or time is up,
 * and then reaps the child. Describe turns the result into text for a test message, and
 * ProgramBeside finds a program in the directory of the running one.
 */
#include "KOSTestProbe.h"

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

// Lays the changes over the inherited environment: a change with a value sets the variable, one
// without removes it. The map keeps one entry per name.
std::vector<std::string> ChildEnvironment(const EnvChanges& iChanges)
{
  std::map<std::string, std::string> merged;
  for (char** entry = environ; entry && *entry; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    if (equals) merged[std::string(const_cast<const char*>(*entry), equals)] = equals + 1;
  }
  for (const auto& [name, value] : iChanges) {
    if (value) merged[name] = *value;
    else merged.erase(name);
  }
  std::vector<std::string> block;
  for (const auto& [name, value] : merged) block.push_back(name + "=" + value);
  return block;
}

// The pointers lead into the strings, so ioTexts must stay alive and unchanged while they are
// used. The null at the end marks the end of the list for the spawn.
std::vector<char*> Pointers(std::vector<std::string>& ioTexts)
{
  std::vector<char*> pointers;
  for (std::string& text : ioTexts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

std::string ProbeResult::Describe() const
{
  std::string text;
  if (!started) text = "not started";
  else if (timedOut) text = "timed out";
  else if (exited) text = "exited " + std::to_string(exitCode);
  else if (signaled) text = "killed by signal " + std::to_string(signal);
  return text + "\n--- stdout ---\n" + out + "\n--- stderr ---\n" + err;
}

ProbeResult RunProbe(const std::string& iProgram, const std::vector<std::string>& iArgs, const EnvChanges& iEnv,
                     int iTimeoutSeconds)
{
  ProbeResult result;
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return result;
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);

  std::vector<std::string> argTexts{iProgram};
  argTexts.insert(argTexts.end(), iArgs.begin(), iArgs.end());
  std::vector<std::string> envTexts = ChildEnvironment(iEnv);
  std::vector<char*> argv = Pointers(argTexts);
  std::vector<char*> envp = Pointers(envTexts);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, iProgram.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    // posix_spawn returns the error number itself, so the text is made from rc and not from errno.
    result.err = std::string("posix_spawn: ") + std::strerror(rc);
    return result;
  }
  result.started = true;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(iTimeoutSeconds);
  // Both pipes are watched together; reading one to its end first could leave the child stuck on
  // the other once that is full.
  struct pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  // The loop waits for both streams to close, not for the child to exit. Another process that
  // inherited them can hold it until the limit.
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, since a hangup without data shows up there as end of file.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[8192];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, so the other stream goes on alone in the same array.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& fd : fds)
    if (fd.fd >= 0) ::close(fd.fd);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    // A timeout takes precedence, so the SIGKILL sent above is not reported as signaled, though
    // signal still holds its number.
    result.exited = !result.timedOut;
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signaled = !result.timedOut;
    result.signal = WTERMSIG(status);
  }
  return result;
}

std::string ProgramBeside(const std::string& iName)
{
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return iName;
  std::string path(self, static_cast<std::size_t>(n));
  // For /opt/t/main and the name helper this gives /opt/t/helper; the + 1 keeps the slash.
  return path.substr(0, path.rfind('/') + 1) + iName;
}

}  // namespace kostest
