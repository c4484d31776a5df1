#pragma once

#include <map>

#include "KOSPlxSR.h"
#include "KOSQvxCioUrlUsageCtx.h"
#include "KOSQvxCuteIOTransaction.h"
#include "KOSQvxResourceReference.h"

// The streams of closed documents: each declared saving context gets a cache
// entry with a connection at preparation, and the commit puts every entry
// into the cache under the stream's reference, locked with the local-save
// identifiers while local save is active (no identifiers otherwise). No
// exchange with the vault. Every step is described in the XML trace while it
// is open. Threads: as every transaction.
class KOSQVX_EXPORT KOSQvxPowerIOUnloadingTransaction : public KOSQvxCuteIOTransaction {
 public:
  explicit KOSQvxPowerIOUnloadingTransaction(KOSVVSTransaction* iVaultTransaction);
  ~KOSQvxPowerIOUnloadingTransaction() override;

  // iContext must be a saving context (null: fatal check "pContext !=
  // NULL"); one without a URL is reported as an assertion and not kept, a
  // reference declared before keeps its first context. The state stays.
  // S_OK; 0x80004005 without logic, for another kind of context or from
  // state 2 on.
  HRESULT Register(const KOSQvxCioUrlUsageCtx* iContext) override;
  // Finds or makes the entry and connection of each context not prepared
  // yet; state 1 whatever happened. S_OK or the last failure.
  HRESULT Prepare() override;
  // State 1 -> 2; 0x80004005 in any other state.
  HRESULT Execute() override;
  using KOSQvxCuteIOTransaction::Execute;
  // Commits every context's entry in any state; state 3. A context without
  // connection (its preparation failed) or whose commit fails is reported
  // and skipped, the others still committed, and the step answers the
  // failure.
  HRESULT Commit() override;
  // State 4; 0x80004005 from 3 or 4. Nothing is removed from the cache.
  HRESULT Abort() override;

 private:
  struct ByStream {
    bool operator()(const KOSQvxResourceReference& a, const KOSQvxResourceReference& b) const
    {
      return KOSQvxResourceReferenceManager::Get().Compare(&a, &b) < 0;
    }
  };
  // The lock kind of the commits: the local-save identifiers or none.
  static int LockKind();

  std::map<KOSQvxResourceReference, KOSPlxSR<KOSQvxCioUrlUsageSavingCtx>, ByStream> _contexts;
};
