/*
 * Starts a program with pipes on its standard input and output and keeps it running while the
 * caller exchanges lines with it. The constructor stores the pid and the pipe ends only if the
 * spawn succeeds. Send writes to the input, ReadLine cuts lines out of a buffer that outlives the
 * call, and Wait reaps the child and drops the pid, after which Kill does nothing.
 */
#include "KOSTestLiveChild.h"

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

LiveChild::LiveChild(const std::string& iProgram, const std::vector<std::string>& iArgs, const EnvChanges& iEnv)
{
  // Close-on-exec keeps these descriptors out of the child, apart from the dup2 copies below. A
  // stray write end of its own input would keep the child from seeing end of file.
  int inPipe[2], outPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) != 0) return;
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    ::close(inPipe[0]);
    ::close(inPipe[1]);
    return;
  }
  std::map<std::string, std::string> merged;
  for (char** entry = environ; entry && *entry; ++entry)
    if (const char* equals = std::strchr(*entry, '=')) merged[std::string(*entry, static_cast<std::size_t>(equals - *entry))] = equals + 1;
  for (const auto& [name, value] : iEnv) {
    if (value) merged[name] = *value;
    else merged.erase(name);
  }
  std::vector<std::string> envTexts, argTexts{iProgram};
  for (const auto& [name, value] : merged) envTexts.push_back(name + "=" + value);
  argTexts.insert(argTexts.end(), iArgs.begin(), iArgs.end());
  // The pointers lead into the strings, so both text vectors must be complete by now and outlive
  // the spawn.
  std::vector<char*> argv, envp;
  for (auto& t : argTexts) argv.push_back(t.data());
  for (auto& t : envTexts) envp.push_back(t.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, iProgram.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent then closes the child's ends; with outPipe[1] still open here, ReadLine would never
  // see end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  if (rc != 0) {
    ::close(inPipe[1]);
    ::close(outPipe[0]);
    return;
  }
  _pid = pid;
  _in = inPipe[1];
  _out = outPipe[0];
}

LiveChild::~LiveChild()
{
  if (_pid > 0) {
    Kill(SIGKILL);
    Wait();
  }
  CloseInput();
  if (_out >= 0) ::close(_out);
}

bool LiveChild::Send(const std::string& iLine)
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

bool LiveChild::ReadLine(std::string& oLine, int iTimeoutSeconds)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(iTimeoutSeconds);
  while (true) {
    // The buffer comes before the deadline and the descriptor, so lines already received stay
    // readable after end of file.
    const std::size_t newline = _pending.find('\n');
    if (newline != std::string::npos) {
      oLine = _pending.substr(0, newline);
      _pending.erase(0, newline + 1);
      return true;
    }
    if (_out < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd fd = {_out, POLLIN, 0};
    const int n = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    char buffer[4096];
    const ssize_t got = ::read(_out, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ::close(_out);
      // The next round finds no newline and returns false; an unfinished last line stays in
      // _pending.
      _out = -1;
      continue;
    }
    _pending.append(buffer, static_cast<std::size_t>(got));
  }
}

void LiveChild::CloseInput()
{
  if (_in >= 0) ::close(_in);
  _in = -1;
}

void LiveChild::Kill(int iSignal)
{
  if (_pid > 0) ::kill(_pid, iSignal);
}

int LiveChild::Wait()
{
  if (_pid <= 0) return -1;
  int status = 0;
  while (::waitpid(_pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The system may reuse a reaped pid, so it is forgotten before Kill could signal a stranger.
  _pid = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace kostest
