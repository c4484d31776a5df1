#pragma once

#include <string>
#include <vector>

#include "KOSQvxAsyncProcess.h"
#include "KOSVVSUrl.h"

// A helper process's proxy of itself: joins the bus under the helper's
// name, receives the host's orders, tells the host it is ready and sends
// every report to the host application id. One per process; used by the
// helper's thread that waits on the bus.
class KOSQVX_EXPORT KOSQvxAsyncProcessImplAsync : public KOSQvxAsyncProcess {
 public:
  // The process's proxy, made on the first call; DeleteInstance releases it
  // (the next call makes a new one).
  static KOSQvxAsyncProcessImplAsync* GetInstance();
  static void DeleteInstance();

  // Makes the receiver of the host's order messages. The helper-side
  // message handler installs its maker here; until one is installed (and in
  // tests) the default receiver acknowledges every request it gets.
  using ReceiverMaker = KOSIMessageReceiver* (*)();
  static void SetOrderReceiverMaker(ReceiverMaker iMaker);
  static void SetDeathReceiverMaker(ReceiverMaker iMaker);

  // Declares the proxy's name, associates the order receiver with the four
  // order classes, asks for client-death events and sends the ready message
  // (count 1, the transaction id and this process's id). A failing bus call
  // is a fatal check naming it.
  HRESULT IPCRegister() override;
  HRESULT IPCUnRegister() override;

  // Whether the helper's kill file exists.
  bool AskedToSuicid() const;
  HRESULT SetRemainingTime(std::int64_t iMs);

  std::vector<KOSVVSUrl>& SourceUrls() { return _sourceUrls; }
  std::vector<KOSVVSUrl>& TargetUrls() { return _targetUrls; }
  KOSUnicodeString& CachePath() { return _cachePath; }
  bool GetOnlyCheckOut() const { return _onlyCheckOut; }
  void SetOnlyCheckOut(bool iOnly) { _onlyCheckOut = iOnly; }

 protected:
  KOSQvxAsyncProcessImplAsync();
  ~KOSQvxAsyncProcessImplAsync() override;
  // Sends to the host application id.
  HRESULT IPCSendCustom(KOSICommMsg* iMessage) override;

 private:
  std::vector<KOSVVSUrl> _sourceUrls;
  std::vector<KOSVVSUrl> _targetUrls;
  KOSUnicodeString _cachePath;
  bool _onlyCheckOut = false;
  KOSIMessageReceiver* _connectionReceiver = nullptr;  // one reference
};
