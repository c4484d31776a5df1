/*
 * Builds one line per error, writes it to the log and passes the parts to a hook when one is set.
 */
#include "KOSPlxLogError.h"

#include "KOSSysLog.h"

constinit std::atomic<KOSPlx::LogErrorHook> KOSPlxLogErrorInXmlTraces{nullptr};

namespace KOSPlx {

bool LogErrorIsWritten()
{
  return KOSPlxLogErrorInXmlTraces.load(std::memory_order_acquire) != nullptr || kos_internal::LogIsWritable(false);
}

void LogErrorText(int iSeverity, const char* iFile, int iLine, const char* iKey, const std::string& iText)
{
  const char* file = iFile ? iFile : "";
  const char* key = iKey ? iKey : "";
  std::string record = std::to_string(iSeverity) + " " + file + "(" + std::to_string(iLine) + ") " + key + ": " + iText;
  kos_internal::WriteLogRecord(false, "PLX", record);
  // Read once into hook, so that clearing the pointer meanwhile cannot make the call go through
  // null.
  if (LogErrorHook hook = KOSPlxLogErrorInXmlTraces.load(std::memory_order_acquire)) hook(iSeverity, file, iLine, key, iText);
}

}  // namespace KOSPlx
