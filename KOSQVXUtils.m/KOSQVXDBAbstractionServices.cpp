/*
 * Writes doubles as text, reads them back, and compares two doubles by how many representable
 * values lie between them.
 */
#include "KOSQVXDBAbstractionServices.h"

#include <bit>
#include <cstdint>
#include <string>

#include "KOSPlxFtoA.h"

HRESULT KOSQVXDBAbstractionServices::GetCEncodedDouble(double iValue, KOSUnicodeString& oText)
{
  oText = KOSUnicodeString(KOSPlxFtoA(iValue));
  return S_OK;
}

HRESULT KOSQVXDBAbstractionServices::GetDoubleFromCEncodedString(const KOSUnicodeString& iText, double& oValue)
{
  if (iText.IsEmpty()) return E_FAIL;
  // Anything but a result of 1 from the parser counts as failure.
  return KOSPlxAtoF(iText.ConvertToUTF8().c_str(), oValue) == 1 ? S_OK : E_FAIL;
}

bool KOSQVXDBAbstractionServices::IsAlmostEqual(double iA, double iB, int iUlps)
{
  // Also settles +0.0 against -0.0, whose bit patterns are far apart.
  if (iA == iB) return true;
  // Without this test the cast below would turn -1 into a huge tolerance.
  if (iUlps < 0) return false;
  // The distance of the signed patterns, taken without overflow: it can reach
  // 2^64 - 1 across the sign, which an unsigned difference holds.
  const auto a = std::bit_cast<std::int64_t>(iA);
  const auto b = std::bit_cast<std::int64_t>(iB);
  const std::uint64_t distance = a > b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
                                       : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
  return distance <= static_cast<std::uint64_t>(iUlps);
}
