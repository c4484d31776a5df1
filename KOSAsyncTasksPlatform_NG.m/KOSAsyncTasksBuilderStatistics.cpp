/*
 * Gives a tasks builder's statistics as a JSON object of its id, type, name and number of created
 * requests, without the times the base class reports.
 */
#include "KOSAsyncTasksBuilderStatistics.h"

#include "KOSPlxJsonObject.h"

KOSAsyncTasksBuilderStatistics::KOSAsyncTasksBuilderStatistics(const KOSUnicodeString& iName,
                                                               const KOSPlxKeyString& iType)
    : KOSAsyncTaskStatistics(iName, iType), _type(iType)
{
}

KOSAsyncTasksBuilderStatistics::~KOSAsyncTasksBuilderStatistics() = default;

HRESULT KOSAsyncTasksBuilderStatistics::GetJson(KOSPlxJsonObject& ioObject)
{
  KOSPlxJsonObject json;
  // KOSAsyncTasksBuilder passes its id as the name, hence the key.
  json.PutString("taskId", GetName());
  json.PutString("type", _type.GetString());
  json.PutString("builderName", _builderName);
  json.PutInteger("createdRequestsCount", _createdRequestsCount);
  ioObject = json;
  return S_OK;
}
