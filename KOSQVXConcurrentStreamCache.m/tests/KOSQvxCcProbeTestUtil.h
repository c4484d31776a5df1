#pragma once

// A cache probe (kosqvx_cc_probe) driven line by line by a test, with the
// cache shared between processes, logging and tracing "PV2" into a directory
// of its own.
#include <csignal>
#include <string>

#include <sys/stat.h>

#include "KOSTestLiveChild.h"
#include "KOSTestTempDir.h"

namespace kostest {

inline EnvChanges CcProbeEnv(const std::string& iLogDir, EnvChanges iMore)
{
  iMore.emplace_back("QVX_POWER_IO_CONCURRENT", "2");
  iMore.emplace_back("KOS_LOG_DIR", iLogDir);
  iMore.emplace_back("KOS_TRACE_CHANNELS", "PV2");
  iMore.emplace_back("KOS_TRACE_FILE", iLogDir + "/trace.txt");
  return iMore;
}

class CcProbe {
 public:
  // A cache probe logging and tracing "PV2" into iLogDir, with iEnv added.
  explicit CcProbe(const std::string& iLogDir, const EnvChanges& iEnv = {})
      : _logDir(MakeDir(iLogDir)), _child(ProgramBeside("kosqvx_cc_probe"), {}, CcProbeEnv(iLogDir, iEnv))
  {
  }
  std::string Ask(const std::string& iCommand, int iTimeoutSeconds = 120)
  {
    std::string line;
    if (!_child.Send(iCommand) || !_child.ReadLine(line, iTimeoutSeconds)) return "<no answer to " + iCommand + ">";
    return line;
  }
  bool Send(const std::string& iCommand) { return _child.Send(iCommand); }
  std::string Line(int iTimeoutSeconds = 120)
  {
    std::string line;
    return _child.ReadLine(line, iTimeoutSeconds) ? line : "<no line>";
  }
  int Pid() const { return _child.Pid(); }
  int Kill()
  {
    _child.Kill(SIGKILL);
    return _child.Wait();
  }
  int Wait() { return _child.Wait(); }
  std::string ErrorLog() const { return ReadFile(_logDir + "/error.log"); }
  std::string Trace() const { return ReadFile(_logDir + "/trace.txt"); }

 private:
  static std::string MakeDir(const std::string& iDir)
  {
    ::mkdir(iDir.c_str(), 0700);
    return iDir;
  }
  std::string _logDir;
  LiveChild _child;
};

}  // namespace kostest
