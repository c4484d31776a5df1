#pragma once

#include <atomic>
#include <mutex>

#include "KOSAsyncFuture.h"
#include "KOSPlxSR.h"
#include "KOSPlxSharable.h"
#include "KOSQvxCioUrlUsageCtx.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"
#include "KOSVVSUrl.h"

// The success value of one stream's future: the loaded usage context.
struct KOSStreamLoaded {
  KOSPlxSR<KOSQvxCioUrlUsageCtx> urlCtx;
};

// The error value: the usage context and what went wrong.
struct KOSStreamLoadingError {
  KOSPlxSR<KOSQvxCioUrlUsageCtx> urlCtx;
  KOSUnicodeString error;
};

using KOSStreamLoadingPromise = KOSAsyncPromise<KOSStreamLoaded, KOSStreamLoadingError>;
using KOSStreamLoadingFuture = KOSAsyncFuture<KOSStreamLoaded, KOSStreamLoadingError>;
using KOSStreamLoadingResult = KOSAsyncResult<KOSStreamLoaded, KOSStreamLoadingError>;

// One stream of a load on its way through the streams loader: the caller's
// usage context, the promise of the stream's future and, until it is
// resolved, one level of the caching business logic's transaction. Resolving
// it (success or failure) is the only way its future completes.
//
// Threads: any thread may resolve, the level is released on that thread
// (the logic's transaction is a counter under its mutex, not a lock of the
// thread that took it). Resolution is guarded by an atomic flag: a second one
// is reported to the assertion reporter and changes nothing. A context that
// is dropped unresolved (a road lost it) fails with "Stream loading context
// dropped before being resolved" in its destructor, so its future settles and
// its level is released.
class KOSQVX_EXPORT KOSAsyncStreamLoadingCtx : public KOSPlxSharable {
 public:
  // Takes a reference on iUrlCtx (required), makes the promise under iName
  // and opens one level of the cache transaction (none when the cache is not
  // accessible: nothing is released then).
  KOSAsyncStreamLoadingCtx(KOSQvxCioUrlUsageCtx* iUrlCtx, const KOSUnicodeString& iName);
  ~KOSAsyncStreamLoadingCtx() override;
  KOSAsyncStreamLoadingCtx(const KOSAsyncStreamLoadingCtx&) = delete;
  KOSAsyncStreamLoadingCtx& operator=(const KOSAsyncStreamLoadingCtx&) = delete;

  // The future of the stream; taken once (a second take is a fatal check).
  KOSStreamLoadingFuture GetFuture() { return _promise.GetFuture(); }

  // The usage context with one more reference; null once resolved.
  KOSPlxSR<KOSQvxCioUrlUsageCtx> GetUrlCtx() const;
  bool IsResolved() const { return _resolved.load(std::memory_order_acquire); }
  // Whether it holds a level of the cache transaction (until resolved).
  bool HoldsTransactionLevel() const { return _holdsLevel.load(std::memory_order_acquire); }

  // Releases the level, then completes the future with the usage context
  // (success) or with it and iText (failure), and drops the usage context.
  // Continuations attached inline run inside the call.
  void ResolveToSuccess();
  void ResolveToFailure(const KOSUnicodeString& iText);

 private:
  // Claims the resolution and takes the usage context out; false (reported)
  // when it was resolved already.
  bool _Claim(const char* iFile, int iLine, KOSPlxSR<KOSQvxCioUrlUsageCtx>& oUrlCtx);
  void _ReleaseLevel();

  mutable std::mutex _lock;
  KOSPlxSR<KOSQvxCioUrlUsageCtx> _urlCtx;  // _lock; null once resolved
  KOSStreamLoadingPromise _promise;
  std::atomic<bool> _resolved{false};
  std::atomic<bool> _holdsLevel{false};
};

// One stream of a download packet: its loading context and the cache URL
// made for it.
class KOSQVX_EXPORT KOSStreamTransferCtx : public KOSPlxSharable {
 public:
  KOSStreamTransferCtx(KOSAsyncStreamLoadingCtx* iLoadingCtx, const KOSVVSUrl& iDestination)
      : _loadingCtx(iLoadingCtx), _destination(iDestination)
  {
  }
  KOSAsyncStreamLoadingCtx* GetLoadingCtx() const { return _loadingCtx.get(); }
  const KOSVVSUrl& GetDestination() const { return _destination; }

 private:
  KOSPlxSR<KOSAsyncStreamLoadingCtx> _loadingCtx;
  KOSVVSUrl _destination;
};
