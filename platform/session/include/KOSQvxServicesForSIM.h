#pragma once

#include "KOSHResult.h"
#include "KOSUnicodeString.h"

// What the stream cache asks of the session storage: whether local save is
// active and the current image's directory and transaction. Until the session
// storage answers for itself, these answer from a current image that tests
// install. Any thread.
class KOSQvxServicesForSIM {
 public:
  KOSQvxServicesForSIM() = delete;

  // True while local save is active (the installed image says so).
  static bool IsSessionRecordingActive();
  // The current image's directory: S_OK; E_FAIL without a current image or
  // when it is empty.
  static HRESULT GetImagePath(KOSUnicodeString& oPath);
  // The current image's transaction name: S_OK; E_FAIL without a current image.
  static HRESULT GetTransactionName(KOSUnicodeString& oName);

  // Installs a current image (recording active or not) or, with iInstalled
  // false, removes it. For tests.
  static void SetCurrentImageForTests(bool iInstalled, bool iRecording = false,
                                      const KOSUnicodeString& iPath = KOSUnicodeString(),
                                      const KOSUnicodeString& iTransaction = KOSUnicodeString());
};
