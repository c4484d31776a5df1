/*
 * Writes one abend log line: message, outcome and directory; success codes such as S_FALSE count
 * as [OK].
 */
#include "KOSVVSCacheTrace.h"

#include "KOSSysLog.h"

void NewCacheTraceInAbendFile(const std::string& iMessage, HRESULT iResult, const std::string& iDirectory)
{
  const std::string record = iMessage + (FAILED(iResult) ? " [KO] " : " [OK] ") + "dir: " + iDirectory;
  KOSSysLogAbend(record.c_str());
}
