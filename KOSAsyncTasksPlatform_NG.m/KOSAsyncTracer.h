#pragma once

#include "KOSAsyncTrace.h"
#include "KOSPlxKeyString.h"
#include "KOSPlxSharable.h"

class HLMSysTrace;

// Sinks of the trace channels: shared objects that every trace of a channel
// holds. Lines of priority 4 (verbose) are written only by verbose sinks.
class KOSAsyncTracer : public KOSPlxSharable {
 public:
  KOSAsyncTracer(unsigned char iVerbose, unsigned char iFlush) : _verbose(iVerbose), _flush(iFlush) {}
  ~KOSAsyncTracer() override = default;

  virtual bool IsActive() { return true; }
  // Writes one line of priority iPriority (after the verbose filter). Any
  // thread; each sink serialises its own output.
  virtual void Write(const KOSUnicodeString& iText, KOSAsync::TracePriority iPriority) = 0;

  bool IsVerbose() const { return _verbose != 0; }
  bool IsFlushing() const { return _flush != 0; }
  // The line "LocalTime : <local>, UTCTime   : <utc>" that a new sink writes
  // first, with priority 3.
  void WriteCreationLine();

 protected:
  bool Passes(KOSAsync::TracePriority iPriority) const { return iPriority != KOSAsync::TraceVerbose || _verbose; }

 private:
  unsigned char _verbose;
  unsigned char _flush;
};

// Hands lines to the platform's named trace (HLMSysTrace), which it owns.
class KOSAsyncSysTracer : public KOSAsyncTracer {
 public:
  // iHLMSysTraceHandle must not be null (fatal check); verbose from
  // KOSAsync::Trace::IsVerboseActive().
  explicit KOSAsyncSysTracer(HLMSysTrace* iHLMSysTraceHandle);
  ~KOSAsyncSysTracer() override;
  void Write(const KOSUnicodeString& iText, KOSAsync::TracePriority iPriority) override;

 private:
  HLMSysTrace* _handle;
};

// Formats lines as "[I][<local time>.ms][<channel padded>][MT|T<id>] text"
// into the process-wide buffer (KOSAsyncTraceBuffer), which goes to the
// standard error stream when full, on Flush, at exit, or after every line
// with the flush flag.
class KOSAsyncDumperTracer : public KOSAsyncTracer {
 public:
  KOSAsyncDumperTracer(const KOSPlxKeyString& iChannel, unsigned char iVerbose, unsigned char iFlush)
      : KOSAsyncTracer(iVerbose, iFlush), _channel(iChannel)
  {
  }
  // A priority outside 1 to 4 is a fatal check.
  void Write(const KOSUnicodeString& iText, KOSAsync::TracePriority iPriority) override;

 private:
  KOSPlxKeyString _channel;
};
