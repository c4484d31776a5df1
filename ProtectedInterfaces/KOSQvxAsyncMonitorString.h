#pragma once

#include <cstdint>

#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

class KOSUuid;

// A message for the monitor trace (KOSQvxAsyncProcessMonitor), built with
// operator+. While monitoring is off (_asyncMonitoring false) the
// constructors keep no text and every operator+ returns at once, so building
// a message costs nothing but the empty object. Plain value; one thread at a
// time.
class KOSQVX_EXPORT KOSQvxAsyncMonitorString {
 public:
  KOSQvxAsyncMonitorString(const KOSUnicodeString& iText)
  {
    if (_asyncMonitoring) _text = iText;
  }
  // A null text is an empty one.
  KOSQvxAsyncMonitorString(const char* iUTF8)
  {
    if (_asyncMonitoring && iUTF8) _text = KOSUnicodeString(iUTF8);
  }
  // Always copies, on or off.
  KOSQvxAsyncMonitorString(const KOSQvxAsyncMonitorString&) = default;
  KOSQvxAsyncMonitorString& operator=(const KOSQvxAsyncMonitorString&) = default;
  virtual ~KOSQvxAsyncMonitorString();

  const KOSUnicodeString& StringRef() const { return _text; }

  // Each appends to this message and returns it. Numbers print as "%d",
  // "%u", "%g", "%I64d" and "%I64u"; a UUID as its 36-character text.
  KOSQvxAsyncMonitorString& operator+(const KOSQvxAsyncMonitorString& iOther)
  {
    if (_asyncMonitoring) _text += iOther._text;
    return *this;
  }
  KOSQvxAsyncMonitorString& operator+(const KOSUnicodeString& iText)
  {
    if (_asyncMonitoring) _text += iText;
    return *this;
  }
  KOSQvxAsyncMonitorString& operator+(const char* iUTF8)
  {
    if (_asyncMonitoring) _Append(iUTF8);
    return *this;
  }
  KOSQvxAsyncMonitorString& operator+(const KOSUuid& iUuid)
  {
    if (_asyncMonitoring) _Append(iUuid);
    return *this;
  }
  KOSQvxAsyncMonitorString& operator+(int iValue)
  {
    if (_asyncMonitoring) _Append(static_cast<std::int64_t>(iValue));
    return *this;
  }
  KOSQvxAsyncMonitorString& operator+(unsigned int iValue)
  {
    if (_asyncMonitoring) _Append(static_cast<std::uint64_t>(iValue));
    return *this;
  }
  KOSQvxAsyncMonitorString& operator+(double iValue)
  {
    if (_asyncMonitoring) _Append(iValue);
    return *this;
  }
  KOSQvxAsyncMonitorString& operator+(std::int64_t iValue)
  {
    if (_asyncMonitoring) _Append(iValue);
    return *this;
  }
  KOSQvxAsyncMonitorString& operator+(std::uint64_t iValue)
  {
    if (_asyncMonitoring) _Append(iValue);
    return *this;
  }

  // True when "NUX_XML_TRACE", "QVX_ASYNC_MONITORING" or "QVX_MP_TRACE" was
  // set (present) when the library loaded.
  static const bool _asyncMonitoring;

 private:
  void _Append(const char* iUTF8);
  void _Append(const KOSUuid& iUuid);
  void _Append(std::int64_t iValue);
  void _Append(std::uint64_t iValue);
  void _Append(double iValue);

  KOSUnicodeString _text;
};
