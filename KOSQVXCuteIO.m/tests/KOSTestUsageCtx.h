/*
 * Lets tests drive the internal steps of usage contexts and supplies connections whose destruction
 * can be counted. The access struct passes each call straight to the context, adding no checks or
 * locks, and returns its HRESULT where there is one. A test typically installs a counting
 * connection through it, drops the context, then reads the counter to learn who destroyed what.
 */
#pragma once

#include <atomic>
#include <string>

#include "KOSQvxCioUrlUsageCtx.h"
#include "KOSQvxPowerIOURLCachedConnection.h"

// Test access to what the transactions, the business logic and the streams
// loader do to usage contexts.
struct KOSQvxCioUrlUsageCtxAccess {
  static void SetUuid(KOSQvxCioUrlUsageCtx& ioCtx, const KOSUuid& iUuid) { ioCtx.SetUuid(iUuid); }
  static void SetStatus(KOSQvxCioUrlUsageCtx& ioCtx, KOSQvxCioUrlUsageCtx::TransactionStatus iStatus)
  {
    ioCtx.SetTransactionStatus(iStatus);
  }
  static void Attach(KOSQvxCioUrlUsageCtx& ioCtx, KOSQvxVVSURLConnectionHolder* iHolder)
  {
    ioCtx.SetConnectionHolder(iHolder);
  }
  // Takes a const context because the holder is initialised through a const method; iOwned decides
  // whether the holder destroys iConnection.
  static HRESULT Install(const KOSQvxCioUrlUsageCtx& iCtx, KOSQvxPowerIOURLCachedConnection* iConnection,
                         bool iOwned)
  {
    return iCtx.InitializeConnectionHolder(iConnection, iOwned);
  }
  static HRESULT GetUrlToSave(KOSQvxCioUrlUsageSavingCtx& ioCtx, KOSVVSUrl& oUrl) { return ioCtx.GetUrlToSave(oUrl); }
  static HRESULT SetPrepared(KOSQvxCioUrlUsageSavingCtx& ioCtx, const KOSVVSUrl* iUrl, const int* iWS)
  {
    return ioCtx.SetPrepared(iUrl, iWS);
  }
  static HRESULT UpdateUrl(KOSQvxCioUrlUsageSavingCtx& ioCtx) { return ioCtx.UpdateUrl(); }
};

namespace kostest {

inline KOSVVSUrl VaultUrl(const std::string& iPath) { return KOSVVSUrl("VAULT", "Store", iPath.c_str()); }
inline KOSVVSUrl CacheUrl(const std::string& iPath) { return KOSVVSUrl("AW", "", iPath.c_str()); }

// A cached connection that counts its destructions.
class CountingConnection : public KOSQvxPowerIOURLCachedConnection {
 public:
  // Keeps a reference to the counter, which must outlive the connection; iUrl serves both as
  // resource reference and as the connection's URL.
  CountingConnection(std::atomic<int>& ioDeaths, const KOSVVSUrl& iUrl = CacheUrl("/d1/d2/file"))
      : KOSQvxPowerIOURLCachedConnection(KOSQvxResourceReference(iUrl, 0, "LT")), _deaths(ioDeaths)
  {
    InitWith(iUrl, nullptr);
  }
  ~CountingConnection() override { ++_deaths; }

 private:
  std::atomic<int>& _deaths;
};

}  // namespace kostest
