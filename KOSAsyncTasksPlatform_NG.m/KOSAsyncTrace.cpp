/*
 * Builds trace lines by streaming values into a message and hands each finished line to the sinks
 * of a channel. The stream operators turn values into text and append it to the message; the sinks
 * are looked up once, when the trace is constructed. Ending a line copies the text, clears the
 * message, writes to the sinks and resets the priority, so one trace object can produce many
 * lines.
 */
#include "KOSAsyncTrace.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "KOSAsyncTraceBuffer.h"
#include "KOSAsyncTraceConfiguration.h"
#include "KOSEnv.h"
#include "KOSError.h"
#include "KOSQvxResourceReference.h"
#include "KOSVVSUrl.h"

namespace KOSAsync {

namespace {

template <class T>
void AppendNumber(KOSUnicodeString& ioText, T iValue, const char* iFormat)
{
  KOSUnicodeString number;
  number.BuildFromNum(iValue, iFormat);
  ioText += number;
}

}  // namespace

Msg& Msg::AddErrno()
{
  // errno is saved first, because the calls that follow may change it.
  const int error = errno;
  return *this << " (lasterrno:" << std::strerror(error) << ")";
}

// Only the value 1 prints TRUE; 2, for example, prints FALSE.
Msg& Msg::operator<<(unsigned char iBoolean) { return *this << (iBoolean == 1 ? "TRUE" : "FALSE"); }

Msg& Msg::operator<<(int iValue)
{
  AppendNumber(_text, iValue, "%d");
  return *this;
}
Msg& Msg::operator<<(unsigned int iValue)
{
  AppendNumber(_text, iValue, "%u");
  return *this;
}
Msg& Msg::operator<<(long iValue)
{
  AppendNumber(_text, iValue, "%ld");
  return *this;
}
Msg& Msg::operator<<(unsigned long iValue)
{
  AppendNumber(_text, iValue, "%lu");
  return *this;
}
Msg& Msg::operator<<(long long iValue)
{
  // I64 is the Microsoft length prefix for 64-bit integers.
  AppendNumber(_text, iValue, "%I64d");
  return *this;
}
Msg& Msg::operator<<(unsigned long long iValue)
{
  AppendNumber(_text, iValue, "%I64u");
  return *this;
}
Msg& Msg::operator<<(double iValue)
{
  AppendNumber(_text, iValue, "%g");
  return *this;
}

Msg& Msg::operator<<(HR2Trace iCode)
{
  if (iCode.code == S_OK) return *this << "S_OK";
  if (iCode.code == S_FALSE) return *this << "S_FALSE";
  // Every failure code prints as E_FAIL, E_ACCESSDENIED included, and a success code other than
  // S_OK and S_FALSE prints as undefined.
  return *this << (FAILED(iCode.code) ? "E_FAIL" : "HRESULT_UNDEFINED");
}

Msg& Msg::operator<<(PtrTrace iPointer)
{
  char text[32];
  std::snprintf(text, sizeof text, "%p", iPointer.pointer);
  return *this << text;
}

Msg& Msg::operator<<(const KOSPlxArray<KOSUuid>& iIds)
{
  // The array is indexed from 1 up to and including Size().
  for (int i = 1; i <= iIds.Size(); ++i) {
    if (i > 1) *this << " ";
    *this << iIds[i];
  }
  return *this;
}

Msg& Msg::operator<<(const KOSUnicodeString& iText)
{
  _text += iText;
  return *this;
}

Msg& Msg::operator<<(const KOSUuid& iId) { return *this << iId.ConvertToString(); }

Msg& Msg::operator<<(const char* iText)
{
  // A null text adds nothing, so the message can go on.
  if (iText) _text += KOSUnicodeString(iText);
  return *this;
}

Msg& Msg::operator<<(const KOSError* iError)
{
  *this << "Error : ";
  if (!iError) return *this << "Null_KOSError";
  return *this << iError->GetNLSMessage();
}

Msg& Msg::operator<<(const KOSVVSUrl& iUrl) { return *this << KOSAsyncTraceableUrl(iUrl.ToUnicodeString()); }

Msg& Msg::operator<<(const KOSQvxResourceReference& iReference)
{
  // Dump begins with the URL's own text; only that part is filtered.
  const KOSUnicodeString url = iReference.GetVVSUrl().ToUnicodeString();
  const KOSUnicodeString dump = iReference.Dump(1);
  return *this << KOSAsyncTraceableUrl(url) << dump.SubString(url.GetLengthInChar());
}

Msg& Msg::operator<<(const KOSQvxStreamId& iId) { return *this << iId.DumpStreamId(); }

Trace::Trace(const char* iChannel, unsigned char iFlag, const char*)
{
  // Without a channel the sink list stays empty, and ended lines are only returned, not written.
  if (iChannel) KOSAsyncTraceConfiguration::Get().GetSinks(iChannel, iFlag, _sinks);
}

Trace::~Trace() = default;

KOSUnicodeString Trace::_EndLine(const EoT& iEnd)
{
  KOSUnicodeString text = _message.Text();
  _message.Reset();
  // A forced end of line writes even to sinks that are not active.
  for (auto& sink : _sinks)
    if (iEnd.force || sink->IsActive()) sink->Write(text, _priority);
  // A priority holds for one line only.
  _priority = TraceNone;
  return text;
}

void Trace::Flush() { KOSAsyncTraceBuffer::Get().Flush(); }

bool Trace::IsVerboseActive()
{
  // The environment is read on the first call only; later changes have no effect.
  static const bool sVerbose = KOSPlxGetBoolEnvValue("HLMSysTrace_VERB", false);
  return sVerbose;
}

}  // namespace KOSAsync
