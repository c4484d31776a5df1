#pragma once

#include <cstdint>

#include "KOSAsyncTaskStatistics.h"
#include "KOSQvxExport.h"

// The record of a tasks builder: how many tasks it built, under the name its
// settings give. Main thread, like the builder; no locking.
class KOSQVX_EXPORT KOSAsyncTasksBuilderStatistics : public KOSAsyncTaskStatistics {
 public:
  KOSAsyncTasksBuilderStatistics(const KOSUnicodeString& iName, const KOSPlxKeyString& iType);
  ~KOSAsyncTasksBuilderStatistics() override;

  void SetCreatedRequestsCount(std::int32_t iCount) { _createdRequestsCount = iCount; }
  std::int32_t GetCreatedRequestsCount() const { return _createdRequestsCount; }
  void SetBuilderName(const KOSUnicodeString& iName) { _builderName = iName; }
  const KOSUnicodeString& GetBuilderName() const { return _builderName; }

  // Exactly {"taskId" (the record's name), "type", "builderName",
  // "createdRequestsCount"}; S_OK.
  HRESULT GetJson(KOSPlxJsonObject& ioObject) override;

 private:
  KOSPlxKeyString _type;
  std::int32_t _createdRequestsCount = 0;
  KOSUnicodeString _builderName;
};
