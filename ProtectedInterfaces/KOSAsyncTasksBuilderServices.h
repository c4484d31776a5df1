#pragma once

#include <cstdint>

#include "KOSAsyncTypes.h"
#include "KOSHResult.h"
#include "KOSQvxExport.h"
#include "KOSUuid.h"

enum KOSAsyncTask_Type : std::int32_t;

// The static front through which callers feed, flush and complete tasks
// builders. Main thread only, like the tasks manager it calls.
class KOSQVX_EXPORT KOSAsyncTasksBuilderServices {
 public:
  KOSAsyncTasksBuilderServices() = delete;

  // No more elements come: the manager's CompleteAsyncTasksBuilder.
  static HRESULT CompleteAsyncTasksBuilder(const KOSUuid& iId);
  // The next pass cuts whatever there is: the manager's FlushAsyncTasksBuilder.
  static HRESULT FlushAsyncTasksBuilder(const KOSUuid& iId);
  // The manager's IsAsyncTaskExisting.
  static HRESULT IsTaskBuilderExisting(const KOSUuid& iId, KOSAsyncTask_Type& oType);
  // The manager's AddElements / OverwriteWhereClause when the builder's
  // request is of kind iType; E_INVALIDARG otherwise (or when the id gives
  // no context).
  static HRESULT _AddElements(const KOSUuid& iId, KOSAsyncRequest_Type iType, void* iElements);
  static HRESULT _OverwriteWhereClause(const KOSUuid& iId, KOSAsyncRequest_Type iType, void* iClause);
};
