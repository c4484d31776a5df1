/*
 * Copies each record into a mutex-guarded list while a test recorder is installed, and otherwise
 * reports an assertion failure.
 */
#include "KOSQvxSessionRecordServices.h"

#include <mutex>

#include "KOSQvxAsserts.h"

namespace {

struct TestRecorder {
  std::mutex mutex;
  bool installed = false;                       // guarded by mutex
  std::vector<KOSQvxSessionLogRecord> records;  // guarded by mutex
};

TestRecorder& Recorder()
{
  // Never deleted, so calls made while static objects are destroyed still find a valid mutex.
  static auto* recorder = new TestRecorder;
  return *recorder;
}

}  // namespace

void KOSQvxSessionRecordServices::AddLogInfos(const KOSUnicodeString& iCategory, const KOSUnicodeString& iKind,
                                              const KOSListValKOSUnicodeString& iValues)
{
  {
    // The enclosing block releases the lock before the assertion is reported, so the handler does
    // not run under it.
    TestRecorder& recorder = Recorder();
    std::lock_guard lock(recorder.mutex);
    if (recorder.installed) {
      recorder.records.push_back({iCategory, iKind, iValues});
      return;
    }
  }
  // No session recorder exists in this process.
  __QvxAssertionFailed(__FILE__, __LINE__);
}

void KOSQvxSessionRecordServices::SetTestRecorder(bool iInstalled)
{
  TestRecorder& recorder = Recorder();
  std::lock_guard lock(recorder.mutex);
  recorder.installed = iInstalled;
  // Removing the recorder keeps its records, so GetTestRecords can still return them afterwards.
  if (iInstalled) recorder.records.clear();
}

std::vector<KOSQvxSessionLogRecord> KOSQvxSessionRecordServices::GetTestRecords()
{
  TestRecorder& recorder = Recorder();
  std::lock_guard lock(recorder.mutex);
  return recorder.records;
}
