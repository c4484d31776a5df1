#pragma once

#include "KOSHResult.h"
#include "KOSListVal.h"
#include "KOSQvxCioUrlIteration.h"
#include "KOSQvxExport.h"
#include "KOSVVSUrlAndStreamManager.h"

class KOSIQvxCioCallBack;
class KOSVVSTransaction;

// A list of iterations the worker does not own.
using KOSListPtrKOSQvxCioUrlIteration = KOSListPtr<KOSQvxCioUrlIteration>;

// Copies the streams of a list of vault URLs onto another list, pair by pair,
// in one call of the vault library. A value that a calling library builds
// and runs on a thread of its own; the iterations and the vault transaction
// stay the caller's and must outlive Run.
class KOSQVX_EXPORT KOSQvxCioUrlIterationWorker {
 public:
  KOSQvxCioUrlIterationWorker(const KOSListPtrKOSQvxCioUrlIteration& iSources,
                              const KOSListPtrKOSQvxCioUrlIteration& iTargets, KOSVVSTransaction* iTransaction);
  KOSQvxCioUrlIterationWorker(const KOSQvxCioUrlIterationWorker& iOther) = default;
  KOSQvxCioUrlIterationWorker& operator=(const KOSQvxCioUrlIterationWorker& iOther) = default;
  ~KOSQvxCioUrlIterationWorker();

  // E_FAIL, without asking the vault, for lists of different sizes;
  // otherwise the vault's copy of every pair (also of two empty lists) and
  // its code. iCallBack is not used.
  HRESULT Run(const KOSIQvxCioCallBack* iCallBack);

  // The vault library's list copy, for a test to count or fake; null puts
  // the vault's own back. Set before any worker runs.
  using Copier = HRESULT (*)(const KOSListPtrKOSVVSUrl& iSources, const KOSListPtrKOSVVSUrl& iTargets,
                             KOSVVSTransaction* iTransaction);
  static void SetCopierForTest(Copier iCopier);

 private:
  KOSListPtrKOSQvxCioUrlIteration _sources;
  KOSListPtrKOSQvxCioUrlIteration _targets;
  KOSVVSTransaction* _pTransaction;  // not owned; may be null
};
