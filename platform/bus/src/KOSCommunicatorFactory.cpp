/*
 * Gives callers reference-counted communicators that forward to the process's shared endpoint of a
 * bus. A validated descriptor names the bus, the factory looks up its endpoint, and the
 * communicator checks raw pointer arguments before turning them into strings for the endpoint. The
 * default connection can be redirected to a provider function. The service message and the
 * client-death event that travel through the same interfaces are also handled here.
 */
#include "KOSCommunicatorFactory.h"

#include <atomic>
#include <memory>

#include "KOSBBClientDeathMsg.h"
#include "KOSBusEndpoint.h"
#include "KOSBusNames.h"
#include "KOSICommunicator.h"

KOS_DEFINE_CLASS(KOSBBClientDeathMsg, KOSBBMessage, nullptr, "KOSBus")

KOSBBClientDeathMsg::KOSBBClientDeathMsg(int iPid, std::string iAppClass, std::string iHost, std::string iUser)
    : pid(iPid), appClass(std::move(iAppClass)), host(std::move(iHost)), user(std::move(iUser))
{
  SetMessageClass(KOSBB_ClientDeathEvent);
}

KOSBusDescriptor KOSGetDefaultBus() { return KOSBusDescriptor{"default"}; }

KOSBusDescriptor GetBusDescriptor(const char* iName, const char* iSecondName)
{
  // A second name is accepted only when null or empty; anything else yields a default-constructed
  // descriptor.
  if (iName == nullptr || (iSecondName != nullptr && iSecondName[0] != 0)) return {};
  const std::string name(iName);
  // Bus names are held to 64 bytes, tighter than the 255 IsPlainName allows. It also refuses the
  // empty name and ones such as "a/b".
  if (name.size() > 64 || !KOSBus::IsPlainName(name)) return {};
  return KOSBusDescriptor{name};
}

namespace {

// A process's handle on its endpoint of one bus.
class KOSBusCommunicator : public KOSICommunicator {
 public:
  explicit KOSBusCommunicator(std::shared_ptr<KOSBus::Endpoint> iEndpoint) : _endpoint(std::move(iEndpoint)) {}

  HRESULT QueryInterface(const KOSIID& iIID, void** oInterface) override
  {
    if (oInterface == nullptr) return E_INVALIDARG;
    // Both interface ids are answered with the same KOSICommunicator pointer, and the reference
    // added here belongs to the caller. Other ids go to the base class.
    if (iIID == IID_KOSICommunicator || iIID == IID_KOSICommunicatorLoop) {
      AddRef();
      *oInterface = static_cast<KOSICommunicator*>(this);
      return S_OK;
    }
    return KOSICommunicator::QueryInterface(iIID, oInterface);
  }

  HRESULT Wait(int, unsigned int iTimeoutMs, int& oFlag) override
  {
    // The flag is 0 whatever the wait returns, so callers must look at the HRESULT. The first
    // argument is ignored.
    oFlag = 0;
    return _endpoint->LoopWait(iTimeoutMs);
  }
  HRESULT Declare(const char* iAppId) override { return iAppId ? _endpoint->Declare(iAppId) : E_INVALIDARG; }
  HRESULT DeclareEventManaged(const char* iEventName) override
  {
    // Only checks the name; nothing is recorded or passed to the endpoint.
    return iEventName && iEventName[0] ? S_OK : E_INVALIDARG;
  }
  HRESULT AssociateHandler(const char* iAppId, const char* iClassName, KOSIMessageReceiver* iReceiver) override
  {
    if (!iAppId || !iClassName) return E_INVALIDARG;
    return _endpoint->Associate(iAppId, iClassName, iReceiver);
  }
  HRESULT RemoveHandler(KOSIMessageReceiver* iReceiver) override
  {
    return _endpoint->Remove(iReceiver, nullptr, nullptr);
  }
  HRESULT RemoveHandler(const char* iAppId, const char* iClassName, KOSIMessageReceiver* iReceiver) override
  {
    if (!iAppId || !iClassName) return E_INVALIDARG;
    // These strings live until Remove returns, so the pointers passed to it are valid only during
    // that call.
    const std::string appId(iAppId), className(iClassName);
    return _endpoint->Remove(iReceiver, &appId, &className);
  }
  HRESULT Send(const char* iAppId, KOSICommMsg* iMessage) override
  {
    return iAppId ? _endpoint->Send(iAppId, iMessage) : E_INVALIDARG;
  }
  HRESULT SendToPeer(const char* iAppId, int iPeerPid, KOSICommMsg* iMessage) override
  {
    // A pid of 0 is the endpoint's default for a send not tied to one process. Refusing it here
    // keeps a missing pid from turning a targeted send into an unrestricted one.
    return iAppId && iPeerPid > 0 ? _endpoint->Send(iAppId, iMessage, iPeerPid) : E_INVALIDARG;
  }
  HRESULT GetRequestAnswer(KOSICommMsg* iRequest, KOSICommMsg** oAnswer, unsigned int iTimeoutMs) override
  {
    return _endpoint->WaitAnswer(iRequest, oAnswer, iTimeoutMs);
  }

 protected:
  ~KOSBusCommunicator() override = default;

 private:
  // Shared ownership keeps the endpoint alive for as long as this communicator exists.
  const std::shared_ptr<KOSBus::Endpoint> _endpoint;
};

// The service message: a class name and no body.
class KOSBBServiceMsg : public KOSBBMessage, public KOSIStreamMsg {
 public:
  explicit KOSBBServiceMsg(const char* iClass) { SetMessageClass(iClass); }
  HRESULT StreamData(void** oBuffer, unsigned int* oLength) override
  {
    *oBuffer = nullptr;
    *oLength = 0;
    return S_OK;
  }
  // Since the message has no body, any non-zero length is a malformed one.
  HRESULT UnstreamData(void*, unsigned int iLength) override { return iLength == 0 ? S_OK : E_FAIL; }
  HRESULT FreeStreamData(void*, unsigned int) override { return S_OK; }
  HRESULT SetMessageHeader() override { return S_OK; }

 protected:
  ~KOSBBServiceMsg() override = default;
};

// Null means no provider is set, and the default bus is used.
std::atomic<KOSCommunicatorFactory::Provider> gProvider{nullptr};

}  // namespace

KOSICommunicator* KOSICommunicatorFactory::GetConnection(const KOSBusDescriptor& iBus)
{
  // An invalid descriptor and a refused endpoint both give null, so callers must check the result.
  if (!iBus.IsValid()) return nullptr;
  std::shared_ptr<KOSBus::Endpoint> endpoint = KOSBus::Endpoint::Get(iBus.name);
  return endpoint ? new KOSBusCommunicator(std::move(endpoint)) : nullptr;
}

KOSBaseUnknown* KOSCommunicatorFactory::GetDefaultConnection()
{
  // Loaded once, so the pointer tested is the one called even if another thread replaces it
  // meanwhile. The acquire pairs with the release in the setter, making whatever was written
  // before the provider was set visible here.
  Provider provider = gProvider.load(std::memory_order_acquire);
  if (provider) return provider();
  return KOSICommunicatorFactory::GetConnection(KOSGetDefaultBus());
}

void KOSCommunicatorFactory::SetDefaultConnectionProvider(Provider iProvider)
{
  gProvider.store(iProvider, std::memory_order_release);
}

KOSICommMsg* KOSCommunicatorFactory::GetServiceMessage(KOSBBServiceMessage iKind)
{
  // Null for any other kind.
  if (iKind != KOSBB_WakeMeOnClientDisconnection) return nullptr;
  return new KOSBBServiceMsg(KOSBus::kWakeMeClass);
}

HRESULT GetEndedProcessInfo(KOSICommMsg* iEvent, int& oPid, std::string& oAppClass, std::string& oHost,
                            std::string& oUser)
{
  // The cast gives null for a null event as well as for another message type, so both return
  // E_INVALIDARG and leave the outputs untouched.
  auto* death = dynamic_cast<KOSBBClientDeathMsg*>(iEvent);
  if (death == nullptr) return E_INVALIDARG;
  oPid = death->pid;
  oAppClass = death->appClass;
  oHost = death->host;
  oUser = death->user;
  return S_OK;
}
