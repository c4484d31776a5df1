#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <vector>

#include "KOSHResult.h"
#include "KOSPlxArray.h"
#include "KOSPlxKeyString.h"
#include "KOSPlxSR.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"
#include "KOSUuid.h"

class KOSAsyncTracer;
class KOSError;
class KOSQvxResourceReference;
class KOSVVSUrl;
struct KOSQvxStreamId;

// Named diagnostic channels. A writer makes a Trace for its channel, opens a
// line with StartNewTrace, streams values into it and ends it with EoT:
//   KOSAsync::Trace t("ASYNC");
//   t.StartNewTrace(KOSAsync::TraceInfo) << "Launching " << n << KOSAsync::EoT();
// Which sinks a channel has is decided once per channel name (and flag) by the
// process-wide configuration. While no sink is there or no line is open, a
// value is not even formatted.
namespace KOSAsync {

enum TracePriority : std::int32_t {
  TraceNone = 0,  // no line open
  TraceError = 1,
  TraceWarning = 2,
  TraceInfo = 3,
  TraceVerbose = 4,
};

// Writes a result code as "S_OK", "S_FALSE", "E_FAIL" (any failure) or
// "HRESULT_UNDEFINED".
struct HR2Trace {
  explicit HR2Trace(HRESULT iCode) : code(iCode) {}
  HRESULT code;
};
// Writes a pointer with "%p".
struct PtrTrace {
  explicit PtrTrace(const void* iPointer) : pointer(iPointer) {}
  const void* pointer;
};
// Ends a line. With the force flag the line also goes to sinks that report
// themselves inactive.
struct EoT {
  explicit EoT(unsigned char iForce = 0) : force(iForce) {}
  unsigned char force;
};

// The text of one line. Plain value, one thread at a time.
class KOSQVX_EXPORT Msg {
 public:
  Msg() = default;
  Msg(const char* iText) { *this << iText; }
  Msg(const Msg&) = default;
  Msg& operator=(const Msg&) = default;
  virtual ~Msg() = default;

  void Reset() { _text = KOSUnicodeString(); }
  operator KOSUnicodeString() const { return _text; }
  const KOSUnicodeString& Text() const { return _text; }
  // Appends " (lasterrno:" + strerror(errno) + ")".
  Msg& AddErrno();

  Msg& operator<<(unsigned char iBoolean);  // "TRUE" for 1, else "FALSE"
  Msg& operator<<(int iValue);
  Msg& operator<<(unsigned int iValue);
  Msg& operator<<(long iValue);
  Msg& operator<<(unsigned long iValue);
  Msg& operator<<(long long iValue);
  Msg& operator<<(unsigned long long iValue);
  Msg& operator<<(double iValue);  // "%g"
  Msg& operator<<(HR2Trace iCode);
  Msg& operator<<(PtrTrace iPointer);
  // The identifiers' texts, one space between two.
  Msg& operator<<(const KOSPlxArray<KOSUuid>& iIds);
  Msg& operator<<(const KOSUnicodeString& iText);
  Msg& operator<<(const KOSUuid& iId);
  Msg& operator<<(const char* iText);  // null appends nothing
  // "Error : " + the error's message, or "Error : Null_KOSError".
  Msg& operator<<(const KOSError* iError);
  // The URL's text (empty when unset), through KOSAsyncTraceableUrl.
  Msg& operator<<(const KOSVVSUrl& iUrl);
  // The reference's Dump with its identifier, its URL through KOSAsyncTraceableUrl.
  Msg& operator<<(const KOSQvxResourceReference& iReference);
  // The identifier's Base64 text.
  Msg& operator<<(const KOSQvxStreamId& iId);
  // The key's text. Only a key string itself: texts never become keys here.
  template <class K>
    requires std::same_as<K, KOSPlxKeyString>
  Msg& operator<<(const K& iKey)
  {
    return *this << iKey.GetString();
  }

 private:
  KOSUnicodeString _text;
};

// One writer's handle on a channel. A Trace belongs to one thread at a time;
// traces of one channel on several threads share its sinks, which serialise
// their output.
class KOSQVX_EXPORT Trace {
 public:
  // iChannel null gives a trace without sinks. Most writers pass the flag 1
  // (a new sink writes its creation line); the third argument is not read.
  explicit Trace(const char* iChannel, unsigned char iFlag = 1, const char* iUnused = nullptr);
  virtual ~Trace();

  // Opens a line of priority iPriority, emptying the message.
  Trace& StartNewTrace(TracePriority iPriority)
  {
    _priority = iPriority;
    if (!_sinks.empty()) _message.Reset();  // without sinks it never holds text
    return *this;
  }
  bool IsActive() const { return _priority != TraceNone && !_sinks.empty(); }

  // Appends to the open line; nothing is formatted while inactive.
  template <class T>
  Trace& operator<<(const T& iValue)
  {
    if (IsActive()) _message << iValue;
    return *this;
  }
  // Ends the line: hands it to the sinks and returns its text; an inactive
  // trace returns "" and changes nothing.
  KOSUnicodeString operator<<(const EoT& iEnd)
  {
    if (!IsActive()) return KOSUnicodeString();
    return _EndLine(iEnd);
  }

  // Writes and empties the process-wide buffer of the standard-error sinks.
  static void Flush();
  // "HLMSysTrace_VERB" as a Boolean (default false), read once per process.
  static bool IsVerboseActive();

 private:
  KOSUnicodeString _EndLine(const EoT& iEnd);

  std::vector<KOSPlxSR<KOSAsyncTracer>> _sinks;
  TracePriority _priority = TraceNone;
  Msg _message;
};

}  // namespace KOSAsync

// The text of a URL fit for traces: user information ("user:pass@") and the
// query parameters that carry credentials (names holding "token", "ticket",
// "password", "passwd", "pwd", "secret", "cookie", "session", "auth", "key" or
// "sig", any case) are left out. Every URL written into a trace line goes
// through it.
KOSQVX_EXPORT KOSUnicodeString KOSAsyncTraceableUrl(const KOSUnicodeString& iUrl);
// Whether a parameter or header name (UTF-8) holds one of those words.
KOSQVX_EXPORT bool KOSAsyncIsSecretName(const std::string& iName);
