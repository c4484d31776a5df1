#pragma once

#include "KOSHResult.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

class KOSPlxAny;
class KOSPlxKeyString;
class KOSQvxTraceWriterImpl;

// Collects key strings, strings and variants, then writes them in their
// order, with no separator, to a UTF-8 text file on a worker of the task
// platform's thread pool, so that the caller never waits for the file.
// A write replaces the file. The values and the path are handed to the write
// when it is started; values added afterwards go to the next write. The
// writes of one writer reach the file one after another, in the order they
// were started. Collect on one thread at a time; DoAsyncWrite on the main
// thread (it makes a task).
class KOSQVX_EXPORT KOSIQvxTraceWriter {
 public:
  KOSIQvxTraceWriter();
  // A write that was started still runs to its end.
  virtual ~KOSIQvxTraceWriter();
  KOSIQvxTraceWriter(const KOSIQvxTraceWriter&) = delete;
  KOSIQvxTraceWriter& operator=(const KOSIQvxTraceWriter&) = delete;

  KOSIQvxTraceWriter& operator<<(const KOSPlxKeyString& iKey);
  KOSIQvxTraceWriter& operator<<(const KOSUnicodeString& iText);
  // Written as the text stream writes a variant (compact JSON).
  KOSIQvxTraceWriter& operator<<(const KOSPlxAny& iValue);

  void SetFilePath(const KOSUnicodeString& iPath);

  // Starts a background task that writes the values collected so far to the
  // file path, and empties them. Returns at once: S_OK when the task was
  // started, else the platform's failure (the values are then dropped). A
  // file that cannot be opened gets nothing.
  HRESULT DoAsyncWrite();

 private:
  KOSQvxTraceWriterImpl* _writer;  // one reference
};
