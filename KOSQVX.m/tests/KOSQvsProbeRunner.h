#pragma once

// Starts the trace probe program in a child process with an environment of
// its own and collects its output.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "KOSTestTempDir.h"

extern char** environ;

namespace kosqvstest {

struct ProbeResult {
  int exitCode = -1;  // -1: did not exit normally
  std::string out;
  std::string err;
};

inline std::string ProbePath()
{
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "kosqvx_xmltrace_probe").string();
}

// The variables the trace reads: a probe sees only those the test gives.
inline const std::vector<std::string>& TraceVariables()
{
  static const std::vector<std::string> names{
      "NUX_XML_TRACE", "QVX_ASYNC_MONITORING", "WOZAPOUTPUT", "NUX_EASY_COMPARE",      "NUX_XML_TRACE_VERB",
      "NO_STACK",      "KOSGraphicPath",       "QVX_TIME_OUT", "KOS_DEVELOPMENT_STAGE"};
  return names;
}

inline ProbeResult RunProbe(const std::vector<std::string>& iArgs, const std::map<std::string, std::string>& iEnv)
{
  kostest::TempDir io;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool drop = iEnv.count(name) > 0;
    for (const auto& v : TraceVariables()) drop = drop || v == name;
    if (!drop) env.push_back(entry);
  }
  for (const auto& [k, v] : iEnv) env.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string program = ProbePath();
  std::vector<std::string> args{program};
  args.insert(args.end(), iArgs.begin(), iArgs.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, io.File("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, io.File("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  ProbeResult r;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  r.out = kostest::ReadFile(io.File("out"));
  r.err = kostest::ReadFile(io.File("err"));
  return r;
}

// The one entry of iDir whose name starts with iPrefix; empty when none or several.
inline std::string OnlyEntry(const std::string& iDir, const std::string& iPrefix)
{
  std::string found;
  int count = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(iDir, ec))
    if (e.path().filename().string().rfind(iPrefix, 0) == 0) {
      found = e.path().string();
      ++count;
    }
  return count == 1 ? found : std::string();
}

// True when xmllint finds the file well formed.
inline bool WellFormed(const std::string& iPath)
{
  const std::string cmd = "xmllint --noout '" + iPath + "' 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace kosqvstest
