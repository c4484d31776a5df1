/*
 * Finds the dictionary's cache directory and, while net record capture is active, has it copied
 * into a capture directory in the background. The copy is abandoned silently when capture is off,
 * a path is missing or the private target directory cannot be made.
 */
#include "KOSQvxExposedDictionaryCacheServices.h"

#include "HLMSysPath.h"
#include "KOSFile.h"
#include "KOSQvxBackgroundServices.h"
#include "KOSQvxCachingDirectory.h"
#include "KOSVVSEnv.h"
#include "KOSVVSUtils.h"

namespace {
constexpr const char* kDictionary = "KOSPLMDictionary";
}

long KOSQvxExposedDictionaryCacheServices::GetCacheDirectoryPath(KOSUnicodeString& oPath)
{
  oPath = KOSQvxCachingDirectory::GetCacheDirectoryPath(KOSUnicodeString(kDictionary), 0);
  return oPath.IsEmpty() ? E_FAIL : S_OK;
}

void KOSQvxExposedDictionaryCacheServices::CopyDictionaryInNetRecordCaptureDirectoryAsync()
{
  KOSPlxSR<KOSQvxBackgroundResult> result;
  _CopyDictionary(result);  // not waited for
}

void KOSQvxExposedDictionaryCacheServices::_CopyDictionary(KOSPlxSR<KOSQvxBackgroundResult>& oResult)
{
  // Cleared first, so that each early return leaves an empty handle instead of an earlier copy's
  // result.
  oResult = KOSPlxSR<KOSQvxBackgroundResult>();
  if (!KOSVVSEnv::env().IsNetRecordCaptureActivated()) return;
  KOSUnicodeString capture;
  if (FAILED(KOSVVSUtils::GetNewDirectoryPath(capture))) capture = KOSUnicodeString();
  if (capture.IsEmpty()) return;
  KOSUnicodeString dictionary;
  // The code can be ignored: it is a failure exactly when the path is empty, which is tested next.
  GetCacheDirectoryPath(dictionary);
  if (dictionary.IsEmpty()) return;
  HLMSysPath source(dictionary.ConvertToUTF8());
  HLMSysPath target(KOSMakePath(capture.ConvertToUTF8(), kDictionary));
  // The copy goes into a directory of this user only; one that is there
  // already is accepted only when it is such a directory.
  if (FAILED(KOSMakePrivateDirectory(target.Get()))) return;
  KOSQvxBackgroundServices().CopyDictionaryAsync(source, target, oResult);
}
