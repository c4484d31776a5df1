/*
 * Keeps one log record in two forms: a flat list of alternating keys and values, and a text of
 * key=value pairs joined by semicolons. ConvertToString makes the text from the list and
 * ExtractInfos the list from the text, each only while its own form is still empty. _timePosition
 * marks the value of "Time" in the list, which lets AddTime_tInfo put its pair right behind it. A
 * change to the list must clear the text, or the old text would be returned.
 */
#include <cinttypes>
#include <cstdio>

#include "KOSQvxAuditLogMgt.h"
#include "KOSSysTime.h"
#include "KOSTime.h"

namespace {

const KOSUnicodeString kTheme("Them");
const KOSUnicodeString kTime("Time");
const KOSUnicodeString kTime_t("Time_t");
const KOSUnicodeString kOperation("Operation");
const KOSUnicodeString kProcessor("processor");
const KOSUnicodeString kEquals("=");
const KOSUnicodeString kSeparator(";");

KOSUnicodeString Decimal(std::int64_t iValue)
{
  char text[32];
  std::snprintf(text, sizeof text, "%" PRId64, iValue);
  return KOSUnicodeString(text);
}

}  // namespace

KOSQvxLogInfos::KOSQvxLogInfos(const KOSListValKOSUnicodeString& iInfos) : _infos(iInfos)
{
  _FindTimePosition();
}

KOSQvxLogInfos::KOSQvxLogInfos(const KOSUnicodeString& iStringForm) : _stringForm(iStringForm) {}

KOSQvxLogInfos::KOSQvxLogInfos(const KOSUnicodeString& iTheme, const KOSUnicodeString& iOperation,
                               const KOSListValKOSUnicodeString& iInfos, const KOSTime* iTime)
{
  _infos.Append(kTheme);
  _infos.Append(iTheme);
  _infos.Append(kTime);
  _infos.Append(FormatTime(iTime != nullptr ? *iTime : KOSTime::GetCurrentLocalTime()));
  // Index of the formatted time: the list so far is Them, theme, Time, value, at 0 to 3.
  _timePosition = 3;
  // Time_t is read from the clock now, so it is added only when "Time" is the current time too,
  // not one given by the caller.
  if (iTime == nullptr) {
    _infos.Append(kTime_t);
    _infos.Append(CurrentTime_t());
    _timed = true;
  }
  _infos.Append(kOperation);
  _infos.Append(iOperation);
  _infos.Append(iInfos);
}

KOSQvxLogInfos KOSQvxLogInfos::Create(const KOSUnicodeString& iProcessor, const KOSUnicodeString& iCommand,
                                      std::int64_t iElapsed, std::int64_t iCpu, std::int64_t iReadBytes,
                                      std::int64_t iWrittenBytes)
{
  KOSListValKOSUnicodeString infos{kTheme,     KOSUnicodeString("JOVQPerfo"),
                                   kTime,      FormatTime(KOSTime::GetCurrentLocalTime()),
                                   kOperation, iCommand,
                                   kProcessor, iProcessor};
  if (iCommand == KOSUnicodeString("JOVQCommandEnd")) {
    for (const auto& [key, value] : {std::pair{"elaps", iElapsed}, std::pair{"cpu", iCpu},
                                     std::pair{"writtenBytes", iWrittenBytes}, std::pair{"readBytes", iReadBytes}}) {
      infos.Append(KOSUnicodeString(key));
      infos.Append(Decimal(value));
    }
  }
  return KOSQvxLogInfos(infos);
}

void KOSQvxLogInfos::_FindTimePosition()
{
  // 0 stands for no time, as a value cannot come before index 1.
  _timePosition = 0;
  for (int i = 0; i < _infos.Size(); ++i) {
    if (_infos[i] == kTime) {
      _timePosition = i + 1;
      return;
    }
  }
}

void KOSQvxLogInfos::AddTime_tInfo()
{
  // A record known by its text only gets the pair in its list, and the text
  // is made again from the list, so that it shows the pair.
  if (_infos.IsEmpty() && !_stringForm.IsEmpty()) {
    ExtractInfos();
    _FindTimePosition();
  }
  const KOSUnicodeString now = CurrentTime_t();
  // 0-based index of the entry after the value of "Time".
  const int at = _timePosition > 0 ? _timePosition + 1 : _infos.Size();
  if (at < _infos.Size()) {
    KOSListValKOSUnicodeString infos;
    for (int i = 0; i < _infos.Size(); ++i) {
      if (i == at) {
        infos.Append(kTime_t);
        infos.Append(now);
      }
      infos.Append(_infos[i]);
    }
    _infos = std::move(infos);
  } else {
    _infos.Append(kTime_t);
    _infos.Append(now);
  }
  _stringForm = KOSUnicodeString();
  _timed = true;
}

const KOSUnicodeString& KOSQvxLogInfos::ConvertToString()
{
  if (_stringForm.IsEmpty() && _infos.Size() >= 2) {
    KOSUnicodeString text;
    // The bound i + 1 leaves out a last key that has no value. The entries Them, A, Time, B give
    // "Them=A;Time=B" and a line feed.
    for (int i = 0; i + 1 < _infos.Size(); i += 2) {
      if (i > 0) text += kSeparator;
      text += _infos[i];
      text += kEquals;
      text += _infos[i + 1];
    }
    text += KOSUnicodeString("\n");
    _stringForm = std::move(text);
  }
  return _stringForm;
}

const KOSListValKOSUnicodeString& KOSQvxLogInfos::ExtractInfos()
{
  if (!_infos.IsEmpty() || _stringForm.IsEmpty()) return _infos;
  // The text without its closing line feed.
  int length = _stringForm.GetLengthInChar();
  if (length > 0 && _stringForm[length - 1] == u'\n') --length;
  const KOSUnicodeString text = _stringForm.SubString(0, length);
  int start = 0;
  while (start < length) {
    // A key ends at the first equals sign and its value at the next semicolon, so a value may hold
    // an equals sign: "Op=x=y;K=v" gives Op, x=y, K, v. A value must hold no semicolon, as that
    // would end it.
    const int equals = text.SearchSubString(kEquals, start);
    if (equals < 0) break;
    const int separator = text.SearchSubString(kSeparator, equals + 1);
    const int end = separator < 0 ? length : separator;
    _infos.Append(text.SubString(start, equals - start));
    _infos.Append(text.SubString(equals + 1, end - equals - 1));
    if (separator < 0) break;
    start = separator + 1;
  }
  return _infos;
}

KOSUnicodeString KOSQvxLogInfos::FormatTime(const KOSTime& iTime)
{
  return iTime.ConvertToString("%m.%d.%Y-%I:%M:%S %p", KOSTime::Local);
}

KOSUnicodeString KOSQvxLogInfos::CurrentTime_t()
{
  HLMSysTimeOfDay now;
  HLMSysTimerGetTimeOfDay(&now, nullptr);
  char text[48];
  // The microseconds are padded to six digits: 5 seconds and 42 microseconds give 5.000042, where
  // unpadded they would read as 5.42.
  std::snprintf(text, sizeof text, "%" PRId64 ".%.6ld", now.tv_sec, static_cast<long>(now.tv_usec));
  return KOSUnicodeString(text);
}
