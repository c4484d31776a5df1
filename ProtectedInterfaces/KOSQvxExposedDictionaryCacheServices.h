#pragma once

#include "KOSHResult.h"
#include "KOSPlxSR.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

class KOSQvxBackgroundResult;

// The dictionary's directory "KOSPLMDictionary" of the locked cache family,
// and its copy into a network-record capture.
class KOSQVX_EXPORT KOSQvxExposedDictionaryCacheServices {
 public:
  KOSQvxExposedDictionaryCacheServices() = delete;

 private:
  friend struct KOSQvxExposedDictionaryCacheServicesAccess;  // tests

  // S_OK with the directory's path; 0x80004005 (empty) when the process has
  // no caching directory.
  static long GetCacheDirectoryPath(KOSUnicodeString& oPath);
  // With the vault's network-record capture on, a capture directory and a
  // dictionary directory: makes "<capture>/KOSPLMDictionary" and starts the
  // copy of the dictionary's tree into it on the thread pool, without
  // waiting. Otherwise nothing. Main thread (it starts a task).
  static void CopyDictionaryInNetRecordCaptureDirectoryAsync();
  // The same, giving the copy's result (empty when nothing was started).
  static void _CopyDictionary(KOSPlxSR<KOSQvxBackgroundResult>& oResult);
};
