#pragma once

#include "KOSHResult.h"
#include "KOSListVal.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

// Named performance measures recorded as "Perfo" records of the session
// recorder, while "VVS_PERFOLOG" asks for them (read once). Any thread; a
// timer handle belongs to its caller.
class KOSQVX_EXPORT KOSNuxPerfoTraces {
 public:
  KOSNuxPerfoTraces() = delete;

  // Switched on: oKey becomes iName followed by iNumber, ioTimer is restarted
  // (a new timer when it names none) and a "Begin" record ("Method", oKey) is
  // sent. Switched off, nothing is touched. Always S_OK.
  static HRESULT Start(int iNumber, const KOSUnicodeString& iName, unsigned int& ioTimer, KOSUnicodeString& oKey);
  // Switched on: an "End" record ("Method", iName, "elaps", elapsed ms,
  // "cpu", CPU ms, then the values of iExtra in order) for ioTimer, which
  // stays live for the next Start. Switched off, nothing. Always S_OK.
  static HRESULT Stop(unsigned int& ioTimer, const KOSUnicodeString& iName, const KOSListValKOSUnicodeString& iExtra);
};
