/*
 * Turns failed assertions, warnings and replay checks into one text line and sends it to the
 * system log, to the XML trace if a session is open and, depending on the case, to standard
 * output. The public functions only choose the prefix and the route. ReportAssertion asks the
 * shared atomic switch whether to abend or merely log; ReportWarning does not consult it.
 */
#include "KOSQvxAsserts.h"

#include <cstdio>

#include "KOSEnv.h"
#include "KOSQvsXmlTraces.h"
#include "KOSSysLog.h"

std::atomic<int> KOSQvxAssertsFlipFlop::_asserts{KOSDevelopmentStage(0)};

int KOSQvxAssertsFlipFlop::DoesAssert() { return _asserts.load(std::memory_order_relaxed); }

// Restores the development stage value rather than forcing 1, so outside that stage assertions
// stay off even after this call.
void KOSQvxAssertsFlipFlop::SetAsserts() { _asserts.store(KOSDevelopmentStage(0), std::memory_order_relaxed); }

void KOSQvxAssertsFlipFlop::SetNoAsserts() { _asserts.store(0, std::memory_order_relaxed); }

namespace {

KOSUnicodeString BuildLine(const char* iPrefix, const char* iFile, int iLine, const KOSUnicodeString* iMessage)
{
  KOSUnicodeString number;
  number.BuildFromNum(iLine, "%d");
  KOSUnicodeString line = KOSUnicodeString(iPrefix) + KOSUnicodeString(iFile ? iFile : "") + " (" + number + ") ";
  if (iMessage) line += *iMessage;
  line += "\n";
  return line;
}

// One call per destination, so lines of several threads never mix.
void ToStandardOutput(const std::string& iLine)
{
  std::fputs(iLine.c_str(), stdout);
  std::fflush(stdout);
}

// One "CheckMacro" node holding the whole line, while the session is open.
void ToXmlTrace(const KOSUnicodeString& iLine, bool iWarning)
{
  if (!KOSQvsXmlTraces::IsActive()) return;
  KOSNuxXmlElementSR node = iWarning ? KOSQvsXmlTraces::GetQvsWarningXmlTracer("CheckMacro", "VYT")
                                     : KOSQvsXmlTraces::GetQvsErrorXmlTracer("CheckMacro", "VYT");
  node << iLine << EndXmlMessage;
}

void ReportAssertion(const char* iFile, int iLine, const KOSUnicodeString* iMessage)
{
  const KOSUnicodeString line = BuildLine(">> ASSERT ON ", iFile, iLine, iMessage);
  const std::string text = line.ConvertToChar();
  if (KOSQvxAssertsFlipFlop::DoesAssert()) {
    // Printed and flushed ahead of the abend call, so the line is out even if that call ends the
    // process. With assertions off, nothing goes to standard output.
    ToStandardOutput(text);
    KOSSysLogAbend(text.c_str());
  } else {
    KOSSysLogError(text.c_str());
  }
  ToXmlTrace(line, false);
}

void ReportWarning(const char* iPrefix, const char* iFile, int iLine, const KOSUnicodeString* iMessage,
                   bool iWarningNode)
{
  const KOSUnicodeString line = BuildLine(iPrefix, iFile, iLine, iMessage);
  const std::string text = line.ConvertToChar();
  ToStandardOutput(text);
  KOSSysLogError(text.c_str());
  ToXmlTrace(line, iWarningNode);
}

}  // namespace

void __QvxAssertionFailed(const char* iFile, int iLine) { ReportAssertion(iFile, iLine, nullptr); }

void __QvxAssertionFailed(const char* iFile, int iLine, const KOSUnicodeString& iMessage)
{
  ReportAssertion(iFile, iLine, &iMessage);
}

// Shares the assertion prefix and the error node, but never takes the abend route, whatever the
// switch says.
void __QvxWarningFailure(const char* iFile, int iLine) { ReportWarning(">> ASSERT ON ", iFile, iLine, nullptr, false); }

void __QvxWarningFailure(const char* iFile, int iLine, const KOSUnicodeString& iMessage)
{
  ReportWarning(">> ASSERT ON ", iFile, iLine, &iMessage, false);
}

void __QvxWarningMessage(const char* iFile, int iLine, const KOSUnicodeString& iMessage)
{
  ReportWarning(">> WARNING ON ", iFile, iLine, &iMessage, true);
}

void __QvxAssertOnSpecificReplay(const char* iFile, int iLine, const KOSUnicodeString& iMessage)
{
  static const char* const breakOnReplay = KOSGetEnv("QVX_BREAK_ON_TODO_REPLAY");
  const std::string text = iMessage.ConvertToChar();
  // The mere presence of the variable, read at the first call, turns the report into an abend.
  // That route carries the message alone, without file and line.
  if (breakOnReplay) {
    KOSSysLogAbend(text.c_str());
    return;
  }
  __QvxWarningFailure(iFile, iLine, KOSUnicodeString(text));
}
