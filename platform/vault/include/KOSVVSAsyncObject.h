#pragma once

#include <vector>

#include "KOSBaseUnknown.h"
#include "KOSUuid.h"
#include "KOSVVSUrlAndStreamManager.h"

// What an asynchronous download tells about itself: the task it belongs to,
// the stream transaction it serves, the component to call at its end and
// whether the caller leaves digests unchecked. Copies share the callback
// (each holds a reference).
class KOSVVSAsyncObject {
 public:
  KOSVVSAsyncObject() = default;
  KOSVVSAsyncObject(const KOSVVSAsyncObject& iOther);
  KOSVVSAsyncObject& operator=(const KOSVVSAsyncObject& iOther);
  ~KOSVVSAsyncObject();

  void SetTaskId(const KOSUuid& iId) { _taskId = iId; }
  const KOSUuid& GetTaskId() const { return _taskId; }
  void SetTransactionId(const KOSUuid& iId) { _transactionId = iId; }
  const KOSUuid& GetTransactionId() const { return _transactionId; }
  // Takes a reference of its own (null: none).
  void SetCallBack(KOSBaseUnknown* iCallBack);
  KOSBaseUnknown* GetCallBack() const { return _callBack; }
  // True: the caller checks no digest of what arrives. These vaults check
  // none on download either way: a caller that wants the check does it.
  void SetNoDigestCheck(bool iNoCheck) { _noDigestCheck = iNoCheck; }
  bool IsNoDigestCheck() const { return _noDigestCheck; }

  // Where the end of a download is handed, on the poster's thread, with the
  // transfers (results and statuses filled) and the overall result. The
  // library that knows the callback's kind installs it; without one the end
  // is dropped. Install before downloads start.
  using Delivery = void (*)(KOSVVSAsyncObject& iObject, std::vector<KOSVVSTransfer>& ioTransfers, HRESULT iResult);
  static void SetDelivery(Delivery iDelivery);
  static Delivery GetDelivery();

 private:
  KOSUuid _taskId{KOSUuid::Null()};
  KOSUuid _transactionId{KOSUuid::Null()};
  KOSBaseUnknown* _callBack = nullptr;  // one reference, or null
  bool _noDigestCheck = true;
};
