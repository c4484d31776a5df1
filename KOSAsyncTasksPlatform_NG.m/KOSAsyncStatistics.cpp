/*
 * Gives statistics an identity based on their name and helps write their durations and times into
 * JSON objects.
 */
#include "KOSAsyncStatistics.h"

#include <string>

#include "KOSPlxJsonObject.h"

// Must agree with Cmp: both use the name alone, so equal names hash alike whatever the figures.
std::uint32_t KOSAsyncStatistics::Hash() const { return GetName().ComputeHashKey(); }

int KOSAsyncStatistics::Cmp(const KOSPlxSharable* iOther) const
{
  // A null other sorts before this object, and one that is not a statistics object is left to the
  // base comparison.
  if (!iOther) return 1;
  const auto* other = dynamic_cast<const KOSAsyncStatistics*>(iOther);
  if (!other) return KOSPlxSharable::Cmp(iOther);
  return GetName().Compare(other->GetName());
}

KOSAsyncStatistics::~KOSAsyncStatistics() = default;

void KOSAsyncStatistics::_DumpElaspeMs(const KOSPlxKeyString& iKey, std::int64_t iElapseMs, KOSPlxJsonObject& ioObject)
{
  ioObject.PutString(iKey, KOSUnicodeString((std::to_string(iElapseMs) + "ms").c_str()));
}

void KOSAsyncStatistics::_DumpElaspeMs(const KOSPlxKeyString& iKey, std::int64_t iStartMs, std::int64_t iEndMs,
                                       KOSPlxJsonObject& ioObject)
{
  // A start of 1500 and an end of 1750 are written as "250ms"; an end before the start gives a
  // negative text.
  _DumpElaspeMs(iKey, iEndMs - iStartMs, ioObject);
}

namespace {

constexpr const char* kTimeFormat = "%y-%m-%d_%Hh%Mm%Ss";

KOSPlxJsonObject TimeObject(const KOSTime& iTime)
{
  KOSPlxJsonObject time;
  time.PutString("local", iTime.ConvertToString(kTimeFormat, KOSTime::Local));
  time.PutString("utc", iTime.ConvertToString(kTimeFormat, KOSTime::UTC));
  return time;
}

}  // namespace

void KOSAsyncStatistics::_DumpTime(const KOSPlxKeyString& iKey, const KOSTime& iTime, KOSPlxJsonObject& ioObject)
{
  ioObject.PutJsonObject(iKey, TimeObject(iTime));
}

void KOSAsyncStatistics::_DumpTime(const KOSPlxKeyString& iKey, const KOSTime& iTime, std::int64_t iTimeMs,
                                   KOSPlxJsonObject& ioObject)
{
  KOSPlxJsonObject time = TimeObject(iTime);
  // The number is stored as passed, beside the two texts, and is not derived from iTime.
  time.PutLong("timestampMs", iTimeMs);
  ioObject.PutJsonObject(iKey, time);
}
