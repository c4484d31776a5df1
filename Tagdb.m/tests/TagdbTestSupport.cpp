/*
 * Gives the tests exact bytes to compare, the text newly added to the abend log, and helper
 * processes to run. Run() starts a program, collects its output and waits for it, while Spawn()
 * returns at once and leaves the waiting to Wait(), so that several processes can overlap. Both
 * ways of waiting hand back the raw wait status, to be taken apart with WIFEXITED and WEXITSTATUS.
 */
#include "TagdbTestSupport.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <cerrno>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KOSSysLog.h"

extern char** environ;

namespace tagdbtest {

// Maps each file name in the directory, without its path, to its full content, so that two states
// can be compared with ==. Subdirectories are not entered.
std::map<std::string, std::string> Snapshot(const std::string& iDir)
{
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(iDir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    files[entry.path().filename().string()] = ss.str();
  }
  return files;
}

// Spaces only group the digits and may stand anywhere: "0200 6" gives the bytes 02 and 00, and the
// odd last digit is dropped.
std::string Hex(const std::string& iHexText)
{
  std::string out, digits;
  for (char c : iHexText)
    if (c != ' ') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  return out;
}

// Low byte first whatever the host's order. Going through unsigned gives negative values their
// two's complement bytes: -2 becomes fe ff ff ff.
std::string Int32(int iValue)
{
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<char>((static_cast<unsigned>(iValue) >> (8 * i)) & 0xff);
  return out;
}

// Looks beside the running test program, so the current directory does not matter.
std::string HelperPath(const std::string& iName)
{
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / iName).string();
}

// Returns -1 when the pipe or the process could not be made.
int Run(const std::vector<std::string>& iArgs, std::string* oOut, const std::vector<std::string>& iEnv)
{
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
  for (const std::string& e : iEnv) envStore.push_back(e);
  // These hold pointers into the strings of envStore and args, so both vectors must be complete
  // before the first data() is taken: growing them later could move the strings.
  std::vector<char*> env, argv;
  for (std::string& e : envStore) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> args = iArgs;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipeFds[2];
  // The child keeps only the copy made as its descriptor 1, because the originals close on exec.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  pid_t pid;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    return -1;
  }
  // Reads to the end before waiting, since a child with more output than the pipe holds would
  // otherwise block forever. The end is seen only because the parent has closed its own writing
  // side.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (oOut) *oOut = out;
  return status;
}

namespace {

std::string ReadAll(const std::string& iPath)
{
  std::ifstream in(iPath, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// Remembers how long the log is now; a log that does not exist yet counts as empty.
AbendLog::AbendLog() : _start(ReadAll(KOSSysAbendLogPath()).size()) {}

std::string AbendLog::added() const
{
  const std::string all = ReadAll(KOSSysAbendLogPath());
  // A log that is no longer than at the start, or has become shorter, gives an empty string.
  return all.size() > _start ? all.substr(_start) : std::string();
}

// The caller must pass the returned pid to Wait(), or the ended child stays a zombie. The first
// argument has to be a path, as posix_spawn does not search PATH.
int Spawn(const std::vector<std::string>& iArgs)
{
  std::vector<std::string> args = iArgs;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int Wait(int iPid)
{
  int status = 0;
  // A signal can interrupt the wait before the child has ended, so that case is tried again.
  while (::waitpid(iPid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace tagdbtest
