#pragma once

#include "KOSAsyncTypes.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

// How a tasks builder works: the duplicate-elements mode it passes to its
// splittable request, whether its built tasks notify progression, whether it
// waits for them before it completes, whether cancelling a top-level builder
// cancels them, and its name. A plain value.
struct KOSQVX_EXPORT AsyncTasksBuilderSettings {
  // Mode 0, the three flags false, "No Name".
  AsyncTasksBuilderSettings();
  AsyncTasksBuilderSettings(AsyncBuilderDuplicateElements iDuplicateElements, bool iNotifyProgression,
                            bool iWaitForBuiltTasks, bool iCancelBuiltTasks, const KOSUnicodeString& iName);

  // The mode and the three flags; the name is left out.
  bool operator==(const AsyncTasksBuilderSettings& iOther) const;

  AsyncBuilderDuplicateElements _DuplicateElements;
  bool _NotifyProgression;
  bool _WaitForBuiltTasks;
  bool _CancelBuiltTasks;
  KOSUnicodeString _Name;
};
