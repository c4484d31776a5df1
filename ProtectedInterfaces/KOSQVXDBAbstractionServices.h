#pragma once

#include "KOSHResult.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

// Doubles as the database abstraction writes and compares them. Stateless;
// any thread.
class KOSQVX_EXPORT KOSQVXDBAbstractionServices {
 public:
  KOSQVXDBAbstractionServices() = delete;

  // The collections library's text of iValue (shortest round-trip form). S_OK.
  static HRESULT GetCEncodedDouble(double iValue, KOSUnicodeString& oText);
  // The double of such a text: S_OK; E_FAIL with oValue unchanged for an
  // empty text or one that is not wholly a number.
  static HRESULT GetDoubleFromCEncodedString(const KOSUnicodeString& iText, double& oValue);
  // True when the values are equal, or when their bit patterns, read as
  // signed 64-bit integers, lie at most iUlps apart (units in the last place;
  // values of opposite signs are that many patterns apart too, so only
  // 0 and -0 meet across the sign).
  static bool IsAlmostEqual(double iA, double iB, int iUlps);
};
