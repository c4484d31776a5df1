/*
 * Copies the URLs of one list of iterations onto those of a second list, rank by rank, in a single
 * call to the vault. The constructor only keeps the lists and the transaction; Run does the work
 * through a copy function that a test can swap.
 */
#include "KOSQvxCioUrlIterationWorker.h"

#include <atomic>
#include <memory>
#include <vector>

namespace {

HRESULT VaultCopy(const KOSListPtrKOSVVSUrl& iSources, const KOSListPtrKOSVVSUrl& iTargets,
                  KOSVVSTransaction* iTransaction)
{
  return KOSVVSUrlAndStreamManager::CopyUrlToUrl(iSources, iTargets, iTransaction);
}

std::atomic<KOSQvxCioUrlIterationWorker::Copier> gCopier{&VaultCopy};

// The URL copies of the iterations, freed with the list.
struct UrlCopies {
  std::vector<std::unique_ptr<KOSVVSUrl>> owned;
  KOSListPtrKOSVVSUrl list;
  explicit UrlCopies(const KOSListPtrKOSQvxCioUrlIteration& iIterations)
  {
    owned.reserve(static_cast<std::size_t>(iIterations.Size()));
    for (const KOSQvxCioUrlIteration* iteration : iIterations) {
      // A null iteration keeps its place as a null URL, so the ranks after it still pair up.
      owned.emplace_back(iteration ? iteration->GetUrl() : nullptr);
      list.Append(owned.back().get());
    }
  }
};

}  // namespace

KOSQvxCioUrlIterationWorker::KOSQvxCioUrlIterationWorker(const KOSListPtrKOSQvxCioUrlIteration& iSources,
                                                         const KOSListPtrKOSQvxCioUrlIteration& iTargets,
                                                         KOSVVSTransaction* iTransaction)
    : _sources(iSources), _targets(iTargets), _pTransaction(iTransaction)
{
}

KOSQvxCioUrlIterationWorker::~KOSQvxCioUrlIterationWorker()
{
  _pTransaction = nullptr;
  _sources.RemoveAll();
  _targets.RemoveAll();
}

HRESULT KOSQvxCioUrlIterationWorker::Run(const KOSIQvxCioCallBack*)
{
  if (_sources.Size() != _targets.Size()) return E_FAIL;
  // Both sets of copies live until the copy function has returned; it must not keep their
  // pointers.
  const UrlCopies sources(_sources), targets(_targets);
  return gCopier.load(std::memory_order_acquire)(sources.list, targets.list, _pTransaction);
}

void KOSQvxCioUrlIterationWorker::SetCopierForTest(Copier iCopier)
{
  // Null puts the vault's own copy back.
  gCopier.store(iCopier ? iCopier : &VaultCopy, std::memory_order_release);
}
