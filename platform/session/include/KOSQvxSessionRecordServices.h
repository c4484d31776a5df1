#pragma once

#include <vector>

#include "KOSListVal.h"
#include "KOSUnicodeString.h"

// One record handed to the session recorder.
struct KOSQvxSessionLogRecord {
  KOSUnicodeString category;
  KOSUnicodeString kind;
  KOSListValKOSUnicodeString values;
};

// Front of the session recorder.
class KOSQvxSessionRecordServices {
 public:
  KOSQvxSessionRecordServices() = delete;

  // Hands the record to the current session's recorder. No real recorder
  // exists in this process: unless a test recorder is installed, it reports
  // an assertion failure and does nothing else. Any thread.
  static void AddLogInfos(const KOSUnicodeString& iCategory, const KOSUnicodeString& iKind,
                          const KOSListValKOSUnicodeString& iValues);

  // Installs (true) or removes a test recorder that keeps every record, in
  // the order of the calls; installing it starts an empty list. Any thread.
  static void SetTestRecorder(bool iInstalled);
  // The records the test recorder kept so far.
  static std::vector<KOSQvxSessionLogRecord> GetTestRecords();
};
