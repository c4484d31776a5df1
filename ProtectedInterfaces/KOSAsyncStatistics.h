#pragma once

#include <cstdint>

#include "KOSHResult.h"
#include "KOSPlxKeyString.h"
#include "KOSPlxSharable.h"
#include "KOSQvxExport.h"
#include "KOSTime.h"
#include "KOSUnicodeString.h"

class KOSPlxJsonObject;

// Base of the statistics records that tasks and the HTTP listener publish as
// JSON. A record's identity is its name: two records with equal names compare
// equal and hash alike, so hashed collections hold one record per name.
// Reference counted (KOSPlxSharable); a record takes no lock.
class KOSQVX_EXPORT KOSAsyncStatistics : public KOSPlxSharable {
 public:
  // The name's hash key.
  std::uint32_t Hash() const override;
  // Three-way comparison of the names; 1 for a null iOther. A shared object
  // that is no statistics record compares by address, as the base does.
  int Cmp(const KOSPlxSharable* iOther) const override;
  ~KOSAsyncStatistics() override;

  virtual void SetName(const KOSUnicodeString& iName) = 0;
  virtual KOSUnicodeString GetName() const = 0;
  // Replaces ioObject by the record's JSON form.
  virtual HRESULT GetJson(KOSPlxJsonObject& ioObject) = 0;
  // Merges iOther into this record.
  virtual HRESULT AddStatistics(KOSAsyncStatistics& iOther) = 0;

 protected:
  // Puts under iKey the text of the elapse in decimal followed by "ms".
  static void _DumpElaspeMs(const KOSPlxKeyString& iKey, std::int64_t iElapseMs, KOSPlxJsonObject& ioObject);
  static void _DumpElaspeMs(const KOSPlxKeyString& iKey, std::int64_t iStartMs, std::int64_t iEndMs,
                            KOSPlxJsonObject& ioObject);
  // Puts under iKey an object with the time's "local" and "utc" texts
  // ("%y-%m-%d_%Hh%Mm%Ss"), and with "timestampMs" for the second form.
  static void _DumpTime(const KOSPlxKeyString& iKey, const KOSTime& iTime, KOSPlxJsonObject& ioObject);
  static void _DumpTime(const KOSPlxKeyString& iKey, const KOSTime& iTime, std::int64_t iTimeMs,
                        KOSPlxJsonObject& ioObject);
};
