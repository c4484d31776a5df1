#pragma once

#include "KOSAsyncStatistics.h"
#include "KOSPlxJsonObject.h"
#include "KOSQvxExport.h"

// The statistics record "SysHttp": the performance document of one HTTP
// request, as KOSAsyncSysHttpListener built it. The listener writes it on the
// request's thread; it is read after the request has ended. No locking.
class KOSQVX_EXPORT KOSAsyncSysHttpStatistics : public KOSAsyncStatistics {
 public:
  KOSAsyncSysHttpStatistics();
  ~KOSAsyncSysHttpStatistics() override;

  // The name is fixed: SetName does nothing, GetName is "SysHttp".
  void SetName(const KOSUnicodeString& iName) override;
  KOSUnicodeString GetName() const override;
  // Assigns the stored document (empty until SetJson); S_OK.
  HRESULT GetJson(KOSPlxJsonObject& ioObject) override;
  // Not supported: an assertion report and E_NOTIMPL.
  HRESULT AddStatistics(KOSAsyncStatistics& iOther) override;

  // Replaces the stored document.
  void SetJson(const KOSPlxJsonObject& iDocument) { _document = iDocument; }

 private:
  KOSPlxJsonObject _document;
};
