#pragma once

#include "KOSQvxExport.h"

class KOSQvxCioUrlUsageCtx;

// The process's test hooks, for the unit-test replays of other libraries;
// the library itself neither reads nor writes them. Reachable only in a
// unit-test replay: elsewhere the accessors are fatal checks.
struct KOSQVX_EXPORT KOSQvxTestHooksStruct {
  // Told the number of contexts of a legacy load; its answer is the
  // downloader's. The loading transactions' test hook needs it installed.
  int (*ForceMissingFilesForCheckout2)(int iContextCount) = nullptr;
  // Told a context that a test cancels, writes the transaction status it
  // gets (2 or 3; any other value counts as 2).
  void (*CanceledStatus)(KOSQvxCioUrlUsageCtx* iContext, int* oStatus) = nullptr;
  // When above 0, the most streams a download packet takes.
  int MaxStreamsPerPacket = 0;

  // The one structure, when "VKM_UQT_IN" and "UQT_LOG_NAME" are both set to
  // non-empty texts and the process runs in the development stage. Any thread.
  static KOSQvxTestHooksStruct& Get();
  // The structure when Get would give it, else null (never fatal).
  static KOSQvxTestHooksStruct* Find();
  // The same without the development stage.
  static KOSQvxTestHooksStruct& GetWithoutKOSDevelopmentStage();
};
