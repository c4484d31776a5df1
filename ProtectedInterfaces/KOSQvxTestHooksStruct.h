#pragma once

#include "KOSQvxExport.h"

// The process's test hooks, for the unit-test replays of other libraries;
// the library itself neither reads nor writes them. Reachable only in a
// unit-test replay: elsewhere the accessors are fatal checks.
struct KOSQVX_EXPORT KOSQvxTestHooksStruct {
  // Told the number of contexts of a legacy load; its answer is the
  // downloader's. The loading transactions' test hook needs it installed.
  int (*ForceMissingFilesForCheckout2)(int iContextCount) = nullptr;

  // The one structure, when "VKM_UQT_IN" and "UQT_LOG_NAME" are both set to
  // non-empty texts and the process runs in the development stage. Any thread.
  static KOSQvxTestHooksStruct& Get();
  // The same without the development stage.
  static KOSQvxTestHooksStruct& GetWithoutKOSDevelopmentStage();
};
