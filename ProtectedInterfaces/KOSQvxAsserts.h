#pragma once

#include <atomic>

#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

// Whether a failed assertion is logged as an abnormal end (abend) or as a
// plain error. Set at load from the development stage. Any thread may read or
// flip it; a report sees the value at the time it starts.
class KOSQVX_EXPORT KOSQvxAssertsFlipFlop {
 public:
  KOSQvxAssertsFlipFlop() = delete;

  // Non-zero while failed assertions abend.
  static int DoesAssert();
  // Back to the development stage's answer (0 outside it, never forced on).
  static void SetAsserts();
  static void SetNoAsserts();

 private:
  static std::atomic<int> _asserts;
};

// Reporters of broken internal expectations. Each builds one line
// (">> ASSERT ON <file> (<line>) <message>\n", or ">> WARNING ON ..." for a
// warning message) and writes it to the standard output, the abend or error
// log and, while the XML trace session is open, a "CheckMacro" node (owner
// "VYT"). They never fail and may be called from any thread; a line is
// written whole.

// Standard output and abend log while DoesAssert(), else the error log only;
// an Error node either way.
KOSQVX_EXPORT void __QvxAssertionFailed(const char* iFile, int iLine);
KOSQVX_EXPORT void __QvxAssertionFailed(const char* iFile, int iLine, const KOSUnicodeString& iMessage);
// Standard output and error log, an Error node; never the abend log.
KOSQVX_EXPORT void __QvxWarningFailure(const char* iFile, int iLine);
KOSQVX_EXPORT void __QvxWarningFailure(const char* iFile, int iLine, const KOSUnicodeString& iMessage);
// Standard output and error log, a Warning node.
KOSQVX_EXPORT void __QvxWarningMessage(const char* iFile, int iLine, const KOSUnicodeString& iMessage);
// With "QVX_BREAK_ON_TODO_REPLAY" set (read once per process) the bare
// message goes to the abend log and nowhere else; otherwise a warning failure.
KOSQVX_EXPORT void __QvxAssertOnSpecificReplay(const char* iFile, int iLine, const KOSUnicodeString& iMessage);
