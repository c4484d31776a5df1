#include "KOSQvxAsyncProcessImplZOLTA.h"

#include "KOSFatalCheck.h"
#include "KOSICommMsg.h"
#include "KOSICommunicator.h"
#include "KOSQvxAsyncMPConstants.h"
#include "KOSQvxAsyncProcessMonitor.h"

namespace {
constexpr int kCommVerbose = AsyncTraceLevel_Verbose | AsyncTraceLevel_Comm;  // 1028
}  // namespace

KOSQvxAsyncProcessImplZOLTA::KOSQvxAsyncProcessImplZOLTA(int iTransactionId, const std::string& iName)
    : KOSQvxAsyncProcess(iTransactionId, iName)
{
}

KOSQvxAsyncProcessImplZOLTA::~KOSQvxAsyncProcessImplZOLTA() = default;

int KOSQvxAsyncProcessImplZOLTA::AssignNewTransactionID()
{
  KOSQvxAsyncMPConstants* platform = KOSQvxAsyncMPConstants::GetAsyncMPConstants();
  KOS_NULL_CHECK(platform);
  const int id = platform->GenerateNewTransactionID();
  SetCurrentTransactionId(id);
  return id;
}

HRESULT KOSQvxAsyncProcessImplZOLTA::IPCSendCustom(KOSICommMsg* iMessage)
{
  KOSQvxAsyncProcessMonitor::TraceAsyncMessage(
      kCommVerbose, KOSQvxAsyncMonitorString("Sending the message to : ") + GetAppId().c_str(), 0);
  KOS_NULL_CHECK(_communicator);
  return _communicator->Send(GetAppId().c_str(), iMessage);
}

HRESULT KOSQvxAsyncProcessImplZOLTA::IPCRegister() { return E_NOTIMPL; }

HRESULT KOSQvxAsyncProcessImplZOLTA::IPCUnRegister() { return S_FALSE; }
