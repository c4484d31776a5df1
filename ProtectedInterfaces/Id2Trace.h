#pragma once

#include "KOSAsyncTrace.h"
#include "KOSQvxExport.h"
#include "KOSUuid.h"

// A task id to stream into an asynchronous trace message, where it is
// written as the task's description. Plain value.
struct KOSQVX_EXPORT Id2Trace {
  explicit Id2Trace(const KOSUuid& iId) : _id(iId) {}
  KOSUuid _id;
};

// Appends the description of the task that the tasks manager knows by that
// id, "NullT_" and the id for a task it does not know, or "NullM_" and the id
// once the manager has been deleted at exit. Main thread, like the manager.
KOSQVX_EXPORT KOSAsync::Msg& operator<<(KOSAsync::Msg& ioMessage, const Id2Trace& iId);
