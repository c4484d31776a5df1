#pragma once

#include "KOSListVal.h"
#include "KOSUnicodeString.h"

// Front of the session recorder.
class KOSQvxSessionRecordServices {
 public:
  KOSQvxSessionRecordServices() = delete;

  // Hands the record to the current session's recorder. There is no recorder
  // in this process, so it reports an assertion failure and does nothing
  // else. Any thread.
  static void AddLogInfos(const KOSUnicodeString& iCategory, const KOSUnicodeString& iKind,
                          const KOSListValKOSUnicodeString& iValues);
};
