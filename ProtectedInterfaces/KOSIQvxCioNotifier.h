#pragma once

#include "KOSBaseUnknown.h"
#include "KOSHResult.h"
#include "KOSIID.h"
#include "KOSComponentRegistry.h"
#include "KOSMetaClass.h"
#include "KOSQvxExport.h"
#include "KOSVVSUrl.h"
#include "KOSVar.h"

class KOSQvxCioUrlUsageCtx;
class KOSQvxCuteIOTransaction;

inline constexpr KOSIID IID_KOSIQvxCioNotifier = KOSIID::FromText("{E76B58A3-49C2-42B9-96B2-DC73C6590AD6}");

// What a watcher of stream-management transactions implements: it is told
// of the events of its transaction's URL usage contexts and of the
// transaction's state changes, but only of those whose bit is set in its two
// modes (senders ask the mode first and send one bit per call). Called on the
// thread that runs the transaction step.
class KOSQVX_EXPORT KOSIQvxCioNotifier : public KOSBaseUnknown {
 public:
  enum KOSQvxCioContextNotifications {
    CachedInSL = 1,               // a saved stream was injected into the cache
    CachedInXM = 2,
    CachedInU = 4,
    CachedInPC = 8,
    CachedConnectionCreated = 16,  // a connection was opened on the cached stream
    SentToDestination = 32,
    CachedConnectionClosed = 64,   // a saving transaction is done with the context's connection
  };
  enum KOSQvxCioTransactionNotifications {
    TransCreation = 1,
    TransPreparation = 2,
    TransExecution = 4,
    TransCommitment = 8,
    TransAbort = 16,
    TransClosure = 32,
  };

  virtual int GetContextNotificationMode() const = 0;
  virtual int GetTransactionNotificationMode() const = 0;
  virtual void CtxSuccessful(const KOSQvxCioUrlUsageCtx* iCtx, KOSQvxCioContextNotifications iNotification) = 0;
  virtual void CtxError(const KOSQvxCioUrlUsageCtx* iCtx, KOSQvxCioContextNotifications iNotification,
                        int iErrorCode) = 0;
  virtual void TransactionChangeState(const KOSQvxCuteIOTransaction* iTransaction,
                                      KOSQvxCioTransactionNotifications iNotification) = 0;
};
using KOSIQvxCioNotifier_var = KOSVar<KOSIQvxCioNotifier, IID_KOSIQvxCioNotifier>;

// The empty notifier: both modes 0, every notification ignored. Registered
// as implementing KOSIQvxCioNotifier under "KOSQvxCioNotifierAdapter".
class KOSQVX_EXPORT KOSQvxCioNotifierAdapter : public KOSIQvxCioNotifier {
  KOS_DECLARE_CLASS
 public:
  KOSQvxCioNotifierAdapter() = default;
  KOSQvxCioNotifierAdapter(const KOSQvxCioNotifierAdapter&) : KOSIQvxCioNotifier() {}
  KOSQvxCioNotifierAdapter& operator=(const KOSQvxCioNotifierAdapter&) { return *this; }

  int GetContextNotificationMode() const override { return 0; }
  int GetTransactionNotificationMode() const override { return 0; }
  void CtxSuccessful(const KOSQvxCioUrlUsageCtx*, KOSQvxCioContextNotifications) override {}
  void CtxError(const KOSQvxCioUrlUsageCtx*, KOSQvxCioContextNotifications, int) override {}
  void TransactionChangeState(const KOSQvxCuteIOTransaction*, KOSQvxCioTransactionNotifications) override {}

 protected:
  ~KOSQvxCioNotifierAdapter() override;
};

// The notifier that routes every notification of one bit to a handler of
// its own, each doing nothing until overridden; a value of several bits (or
// none) reaches no handler. Its modes stay 0: a derived class that wants
// events says which.
class KOSQVX_EXPORT KOSQvxCioNotifier : public KOSQvxCioNotifierAdapter {
  KOS_DECLARE_CLASS
 public:
  KOSQvxCioNotifier() = default;
  KOSQvxCioNotifier(const KOSQvxCioNotifier& iOther) = default;
  KOSQvxCioNotifier& operator=(const KOSQvxCioNotifier& iOther) = default;

  void CtxSuccessful(const KOSQvxCioUrlUsageCtx* iCtx, KOSQvxCioContextNotifications iNotification) override;
  void CtxError(const KOSQvxCioUrlUsageCtx* iCtx, KOSQvxCioContextNotifications iNotification,
                int iErrorCode) override;
  void TransactionChangeState(const KOSQvxCuteIOTransaction* iTransaction,
                              KOSQvxCioTransactionNotifications iNotification) override;

 protected:
  ~KOSQvxCioNotifier() override;

  virtual void S_CachedInSL(const KOSQvxCioUrlUsageCtx*) {}
  virtual void S_CachedInXM(const KOSQvxCioUrlUsageCtx*) {}
  virtual void S_CachedInU(const KOSQvxCioUrlUsageCtx*) {}
  virtual void S_CachedInPC(const KOSQvxCioUrlUsageCtx*) {}
  virtual void S_CachedConnectionCreated(const KOSQvxCioUrlUsageCtx*) {}
  virtual void S_SentToDestination(const KOSQvxCioUrlUsageCtx*) {}
  virtual void S_CachedConnectionClosed(const KOSQvxCioUrlUsageCtx*) {}
  virtual void E_CachedInSL(const KOSQvxCioUrlUsageCtx*, int) {}
  virtual void E_CachedInXM(const KOSQvxCioUrlUsageCtx*, int) {}
  virtual void E_CachedInU(const KOSQvxCioUrlUsageCtx*, int) {}
  virtual void E_CachedInPC(const KOSQvxCioUrlUsageCtx*, int) {}
  virtual void E_CachedConnectionCreated(const KOSQvxCioUrlUsageCtx*, int) {}
  virtual void E_SentToDestination(const KOSQvxCioUrlUsageCtx*, int) {}
  virtual void E_CachedConnectionClosed(const KOSQvxCioUrlUsageCtx*, int) {}
  virtual void TransCreation(const KOSQvxCuteIOTransaction*) {}
  virtual void TransPreparation(const KOSQvxCuteIOTransaction*) {}
  virtual void TransExecution(const KOSQvxCuteIOTransaction*) {}
  virtual void TransCommitment(const KOSQvxCuteIOTransaction*) {}
  virtual void TransAbort(const KOSQvxCuteIOTransaction*) {}
  virtual void TransClosure(const KOSQvxCuteIOTransaction*) {}
};

// The notifier of asynchronous transactions: it asks for commitment, abort
// and closure (transaction mode 56) and no context event, and keeps, per
// stream URL (whatever the WS), a pointer and a component handle of its
// owner's. A derived class must override the three handlers: left as they
// are, they end the process. Its maps are not synchronised: its owner uses
// it from one thread.
class KOSQVX_EXPORT KOSQvxAsyncCioNotifierAdapter : public KOSQvxCioNotifier {
  KOS_DECLARE_CLASS
 public:
  KOSQvxAsyncCioNotifierAdapter() = default;
  KOSQvxAsyncCioNotifierAdapter(const KOSQvxAsyncCioNotifierAdapter& iOther) = default;
  KOSQvxAsyncCioNotifierAdapter& operator=(const KOSQvxAsyncCioNotifierAdapter& iOther) = default;

  int GetContextNotificationMode() const override { return _contextMode; }
  int GetTransactionNotificationMode() const override { return _transactionMode; }

  // Per-context variables, keyed by the context's URL to be opened. The
  // answers are those of the maps: Put S_OK when new, S_FALSE when replaced;
  // Get S_OK, or E_FAIL with a null value when absent; Remove S_OK, or
  // S_FALSE when absent.
  HRESULT PutVoidPtr(KOSQvxCioUrlUsageCtx& iCtx, void* iValue);
  HRESULT GetVoidPtr(KOSQvxCioUrlUsageCtx& iCtx, void*& oValue);
  // Gives the stored pointer (null when absent), then removes the entry.
  HRESULT RemoveVoidPtr(KOSQvxCioUrlUsageCtx& iCtx, void*& oValue);
  HRESULT PutBaseUnknownVar(KOSQvxCioUrlUsageCtx& iCtx, const KOSBaseUnknown_var& iValue);
  HRESULT GetBaseUnknownVar(KOSQvxCioUrlUsageCtx& iCtx, KOSBaseUnknown_var& oValue);
  HRESULT RemoveBaseUnknownVar(KOSQvxCioUrlUsageCtx& iCtx);

 protected:
  ~KOSQvxAsyncCioNotifierAdapter() override;

 private:
  // Not overridden, they end the process.
  void TransCommitment(const KOSQvxCuteIOTransaction*) override;
  void TransAbort(const KOSQvxCuteIOTransaction*) override;
  void TransClosure(const KOSQvxCuteIOTransaction*) override;

  int _reserved1 = 0;  // copied with the object, not used
  int _reserved2 = 0;
  KOSVVSUrlToVoidPtrHashMap _pointers;
  KOSVVSUrlToBaseUnknownVarHashMap _handles;
  int _contextMode = 0;
  int _transactionMode = KOSIQvxCioNotifier::TransCommitment | KOSIQvxCioNotifier::TransAbort |
                         KOSIQvxCioNotifier::TransClosure;
};
