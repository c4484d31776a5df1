/*
 * Builds the text of trace messages by appending typed pieces to one Unicode string, and settles
 * once, at load, whether monitoring is on. Both integer overloads share one to_chars helper, while
 * text, identifiers and doubles are converted through the KOS string types.
 */
#include "KOSQvxAsyncMonitorString.h"

#include <charconv>

#include "KOSEnv.h"
#include "KOSUuid.h"

namespace {
bool MonitoringSwitchSet()
{
  return KOSGetEnv("NUX_XML_TRACE") || KOSGetEnv("QVX_ASYNC_MONITORING") || KOSGetEnv("QVX_MP_TRACE");
}

template <class T>
void AppendDecimal(KOSUnicodeString& ioText, T iValue)
{
  // The longest 64-bit values take 20 characters, either 20 digits or a minus sign and 19 digits,
  // so to_chars has room. It writes no terminator, hence the explicit end pointer.
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, iValue).ptr;
  std::u16string units(buffer, end);  // ASCII digits: one unit each
  ioText += KOSUnicodeString(std::move(units));
}
}  // namespace

// Read while the library loads: the environment layer answers during static
// initialisation.
const bool KOSQvxAsyncMonitorString::_asyncMonitoring = MonitoringSwitchSet();

KOSQvxAsyncMonitorString::~KOSQvxAsyncMonitorString() = default;

void KOSQvxAsyncMonitorString::_Append(const char* iUTF8)
{
  if (iUTF8 && *iUTF8) _text += KOSUnicodeString(iUTF8);
}

void KOSQvxAsyncMonitorString::_Append(const KOSUuid& iUuid) { _text += iUuid.ConvertToString(); }

void KOSQvxAsyncMonitorString::_Append(std::int64_t iValue) { AppendDecimal(_text, iValue); }

void KOSQvxAsyncMonitorString::_Append(std::uint64_t iValue) { AppendDecimal(_text, iValue); }

void KOSQvxAsyncMonitorString::_Append(double iValue)
{
  KOSUnicodeString number;
  number.BuildFromNum(iValue, "%g");
  _text += number;
}
