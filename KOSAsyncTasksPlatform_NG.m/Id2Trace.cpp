#include "Id2Trace.h"

#include "KOSAsyncTasksManager.h"

KOSAsync::Msg& operator<<(KOSAsync::Msg& ioMessage, const Id2Trace& iId)
{
  // GetInstance would end the process once the manager is gone.
  if (KOSAsyncTasksManager::IsInstanceDestroyed()) return ioMessage << "NullM_" << iId._id;
  KOSAsyncTasksManager::GetInstance().DumpAsyncTask(iId._id, ioMessage);
  return ioMessage;
}
