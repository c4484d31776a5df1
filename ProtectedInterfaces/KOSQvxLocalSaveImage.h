#pragma once

#include <cstdint>

#include "KOSQvxExport.h"
#include "KOSQvxLocalSaveTransaction.h"
#include "KOSTime.h"

// One session image directory in memory. Its transactions manager
// (KOSIQvxTransactionsManager) is a data extension of it. Main thread.
class KOSQVX_EXPORT KOSQvxLocalSaveImage : public KOSQvxLocalSaveTransaction {
  KOS_DECLARE_CLASS
  // The image of iImageDirectory: released (status 5), named "Default",
  // both times the current time; nothing on disk is touched.
  explicit KOSQvxLocalSaveImage(const KOSUnicodeString& iImageDirectory);

  HRESULT GetTimes(KOSTime& oCreation, KOSTime& oModification) override;
  // Bytes under the image directory plus 450, in whole kilobytes.
  HRESULT GetSizeKB(std::int32_t& oSize) override;
  // The image itself, one more reference.
  KOSQvxSessionImageDescriptor_var GetImage() override;
  // The image directory; S_OK.
  HRESULT GetImagePath(KOSUnicodeString& oPath) override;
  HRESULT ReadCopy() override { return S_OK; }

 protected:
  ~KOSQvxLocalSaveImage() override = default;

  KOSTime _creationTime;
  KOSTime _modificationTime;
};
