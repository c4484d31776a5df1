/*
 * Keeps one process-wide image description behind a mutex; the queries read it and
 * SetCurrentImageForTests replaces all its fields under one lock. Two queries in a row may still
 * see different images.
 */
#include "KOSQvxServicesForSIM.h"

#include <mutex>

namespace {

struct CurrentImage {
  std::mutex mutex;
  bool installed = false;
  bool recording = false;
  KOSUnicodeString path;
  KOSUnicodeString transaction;
};

CurrentImage& Image()
{
  static CurrentImage sImage;
  return sImage;
}

}  // namespace

bool KOSQvxServicesForSIM::IsSessionRecordingActive()
{
  std::lock_guard<std::mutex> guard(Image().mutex);
  return Image().installed && Image().recording;
}

HRESULT KOSQvxServicesForSIM::GetImagePath(KOSUnicodeString& oPath)
{
  std::lock_guard<std::mutex> guard(Image().mutex);
  if (!Image().installed) return E_FAIL;
  oPath = Image().path;
  // An empty path fails after oPath was emptied, whereas without an image oPath is left untouched.
  return oPath.IsEmpty() ? E_FAIL : S_OK;
}

HRESULT KOSQvxServicesForSIM::GetTransactionName(KOSUnicodeString& oName)
{
  std::lock_guard<std::mutex> guard(Image().mutex);
  if (!Image().installed) return E_FAIL;
  oName = Image().transaction;
  return S_OK;
}

void KOSQvxServicesForSIM::SetCurrentImageForTests(bool iInstalled, bool iRecording, const KOSUnicodeString& iPath,
                                                   const KOSUnicodeString& iTransaction)
{
  std::lock_guard<std::mutex> guard(Image().mutex);
  Image().installed = iInstalled;
  // Removal also clears the flag and both texts, so nothing of the old image remains for a later
  // installation.
  Image().recording = iInstalled && iRecording;
  Image().path = iInstalled ? iPath : KOSUnicodeString();
  Image().transaction = iInstalled ? iTransaction : KOSUnicodeString();
}
