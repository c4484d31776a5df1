/*
 * Starts child processes, waits for them with a time limit and ends them in growing steps. The
 * submit function returns 0 or a positive errno value and passes the pid back; the wait function
 * takes that pid and reaps the child. The end function is built from repeated waits with a
 * stronger signal between them.
 */
#include "KOSSysTask.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <map>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KOSEnv.h"

// The program must be an absolute path, as no PATH search is done. oPid stays -1 unless the start
// succeeds.
int KOSSysSubmitTask(const std::vector<std::string>& iArguments, int& oPid, unsigned int iFlags,
                     const std::vector<std::string>& iEnvironment)
{
  oPid = -1;
  if (iArguments.empty() || iArguments[0].empty() || iArguments[0][0] != '/') return EINVAL;
  std::vector<std::string> environment = KOSBuildChildEnvironment();
  for (const std::string& entry : iEnvironment) {
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) return EINVAL;
    // The "=" is kept in the name, so "PATH=" doesn't match an entry such as "PATHS=x".
    const std::string name = entry.substr(0, eq + 1);
    bool replaced = false;
    for (std::string& present : environment)
      if (present.compare(0, name.size(), name) == 0) {
        present = entry;
        replaced = true;
      }
    if (!replaced) environment.push_back(entry);
  }
  std::vector<char*> argv, envp;
  // The pointers refer to the strings themselves, so neither list may change until posix_spawn has
  // returned.
  for (const std::string& a : iArguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (iFlags & KOSSysTask_Silent) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // The actions run in the order added, so stdout already points to /dev/null when stderr is
    // made a copy of it.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child starts with the default signal dispositions and an empty mask.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return rc;
  oPid = static_cast<int>(pid);
  return 0;
}

// Returns 1 once the child has ended, 0 on timeout and -1 on error. A negative timeout waits
// without limit, and 0 checks once. After a 1 the child is reaped, so its pid must not be used
// again.
int KOSSysWaitTask(int iPid, int iTimeoutMs, int* oStatus)
{
  if (iPid <= 0) return -1;
  // If the kernel gives no pidfd, the loop falls back to short sleeps.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, iPid, 0));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeoutMs < 0 ? 0 : iTimeoutMs);
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(static_cast<pid_t>(iPid), &status, WNOHANG);
    if (got == iPid) {
      if (pidfd >= 0) ::close(pidfd);
      if (oStatus) *oStatus = status;
      return 1;
    }
    if (got < 0 && errno != EINTR) {
      if (pidfd >= 0) ::close(pidfd);
      return -1;
    }
    int waitMs = 1000;
    if (iTimeoutMs >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        if (pidfd >= 0) ::close(pidfd);
        return 0;
      }
      // Waits are cut into pieces of at most a second: 2500 ms left gives about 1000, 1000 and
      // 500.
      waitMs = static_cast<int>(std::min<long long>(left.count(), 1000));
    }
    if (pidfd >= 0) {
      pollfd entry{pidfd, POLLIN, 0};
      ::poll(&entry, 1, waitMs);  // readable once the child ended
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(waitMs, 20)));
    }
  }
}

// Returns 1 if the child ended by itself, 2 after SIGTERM, 3 after SIGKILL and -1 on error. The
// grace time applies to each of the first two waits. A wait that returned 0 hasn't reaped the
// child, so its pid can't have passed to another process when the signal is sent.
int KOSSysEndTask(int iPid, int iGraceMs, int* oStatus)
{
  int rc = KOSSysWaitTask(iPid, iGraceMs, oStatus);
  if (rc != 0) return rc < 0 ? -1 : 1;
  ::kill(static_cast<pid_t>(iPid), SIGTERM);
  rc = KOSSysWaitTask(iPid, iGraceMs, oStatus);
  if (rc != 0) return rc < 0 ? -1 : 2;
  ::kill(static_cast<pid_t>(iPid), SIGKILL);
  rc = KOSSysWaitTask(iPid, -1, oStatus);
  return rc < 0 ? -1 : 3;
}
