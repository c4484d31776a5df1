#include "KOSFatalCheck.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "KOSSysLog.h"

namespace {

std::atomic<KOSFatalCheckHook> gHook{nullptr};

void Report(const char* iCondition, const char* iFile, int iLine)
{
  std::string line = "Fatal check failed: \"";
  line += iCondition ? iCondition : "";
  line += "\" at ";
  line += iFile ? iFile : "";
  line += '(';
  line += std::to_string(iLine);
  line += ')';
  // One write, so the line stays whole among other threads' output.
  const std::string withNewline = line + "\n";
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, withNewline.data(), withNewline.size());
  KOSSysLogAbend(line.c_str());
}

}  // namespace

void KOSFatalCheckFailed(const char* iCondition, const char* iFile, int iLine)
{
  Report(iCondition, iFile, iLine);
  // Taken out first, so a check failing inside the hook does not run it again.
  if (KOSFatalCheckHook hook = gHook.exchange(nullptr)) hook();
  std::abort();
}

bool KOSCheckFailureReport(const char* iCondition, const char* iFile, int iLine)
{
  Report(iCondition, iFile, iLine);
  return false;
}

void KOSSetFatalCheckHook(KOSFatalCheckHook iHook) { gHook.store(iHook); }
