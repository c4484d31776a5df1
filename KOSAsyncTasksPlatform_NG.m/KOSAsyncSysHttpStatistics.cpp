/*
 * Keeps the JSON document of an HTTP exchange under the fixed name "SysHttp": setting a name has
 * no effect, and merging other statistics raises an assertion and answers E_NOTIMPL.
 */
#include "KOSAsyncSysHttpStatistics.h"

#include "KOSQvxAsserts.h"

KOSAsyncSysHttpStatistics::KOSAsyncSysHttpStatistics() = default;
KOSAsyncSysHttpStatistics::~KOSAsyncSysHttpStatistics() = default;

void KOSAsyncSysHttpStatistics::SetName(const KOSUnicodeString&) {}

KOSUnicodeString KOSAsyncSysHttpStatistics::GetName() const { return "SysHttp"; }

HRESULT KOSAsyncSysHttpStatistics::GetJson(KOSPlxJsonObject& ioObject)
{
  // Replaces what ioObject held; nothing is merged.
  ioObject = _document;
  return S_OK;
}

HRESULT KOSAsyncSysHttpStatistics::AddStatistics(KOSAsyncStatistics&)
{
  __QvxAssertionFailed(__FILE__, __LINE__, "***ERROR*** KOSAsyncSysHttpStatistics::AddStatistics is not implemeted");
  return E_NOTIMPL;
}
