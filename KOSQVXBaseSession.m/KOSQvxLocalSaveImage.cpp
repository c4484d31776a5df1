#include "KOSQvxLocalSaveImage.h"

#include <algorithm>

#include "KOSMetaClass.h"
#include "KOSQvxFileServices.h"

KOS_DEFINE_CLASS(KOSQvxLocalSaveImage, KOSQvxLocalSaveTransaction, "KOSQvxLocalSaveImage", "Quorvex")

KOSQvxLocalSaveImage::KOSQvxLocalSaveImage(const KOSUnicodeString& iImageDirectory)
    : KOSQvxLocalSaveTransaction(iImageDirectory),
      _creationTime(KOSTime::GetCurrentLocalTime()),
      _modificationTime(_creationTime)
{
}

HRESULT KOSQvxLocalSaveImage::GetTimes(KOSTime& oCreation, KOSTime& oModification)
{
  oCreation = _creationTime;
  oModification = _modificationTime;
  return S_OK;
}

HRESULT KOSQvxLocalSaveImage::GetSizeKB(std::int32_t& oSize)
{
  const std::int64_t kilobytes = (KOSQvxFileServices::GetSizeOnDisk64(_imagePath) + 450) / 1024;
  oSize = static_cast<std::int32_t>(std::min<std::int64_t>(kilobytes, 0x7FFFFFFF));
  return S_OK;
}

KOSQvxSessionImageDescriptor_var KOSQvxLocalSaveImage::GetImage() { return KOSQvxSessionImageDescriptor_var::Share(this); }

HRESULT KOSQvxLocalSaveImage::GetImagePath(KOSUnicodeString& oPath)
{
  oPath = _imagePath;
  return S_OK;
}
