#pragma once

#include "KOSQvxExport.h"
#include "KOSSysLog.h"
#include "KOSUnicodeString.h"

// Critical-error records of the infrastructure.
class KOSQVX_EXPORT KOSQvxErrLogWriter {
 public:
  // Writes an "Infra Critical Error" record (fields "Analysis" and "Error
  // Code") to the extended error log, an Error node while the XML trace is
  // active, and a line on stderr in the development stage. Any thread.
  static void Dump(const KOSUnicodeString& iErrorCode);

 private:
  // Adds a field to an open record, on one line; nothing for an empty value.
  static void AddField(KOSSysErrLogExHandle iHandle, const char* iName, const KOSUnicodeString& iValue);
};
