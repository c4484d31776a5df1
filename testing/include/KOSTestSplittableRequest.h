#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "KOSAsyncBackgroundRequest.h"
#include "KOSAsyncSplittableRequest.h"
#include "KOSPlxSR.h"

// A splittable request for the task platform's tests. Its elements are ints,
// given as a std::vector<int>* to AddElements; it is cut every K elements
// (and a flush cuts what is left), each cut becoming a background request
// whose work runs `work` over that cut's elements on the thread pool.
//
//   KOSPlxSR<kostest::TestSplittableRequest> request(new kostest::TestSplittableRequest(3));
//   std::vector<int> elements{1, 2, 3, 4};
//   request->AddElements(&elements);  // one cut of 3 ready, 1 left
//
// Main thread, like every request; `work` runs on a worker thread.

namespace kostest {

class TestSplittableRequest : public KOSAsyncSplittableRequest {
 public:
  using Work = std::function<KOSAsyncBGTask_EndValue(const std::vector<int>&)>;

  explicit TestSplittableRequest(int iK, KOSAsyncRequest_Type iKind = KOSAsyncRequest_VVS)
      : KOSAsyncSplittableRequest(iKind, KOSAsyncAnswer_Default, false, Params()), k(iK)
  {
  }

  KOSUnicodeString GetRequestName() const override { return KOSUnicodeString("TestSplittable"); }
  // Never run itself (a builder only cuts it); no platform, so that the
  // executor's platform of the pool's bit is never made from it.
  KOSAsyncRequestsPlatform_Type GetWorkablePlatform() override { return KOSAsyncPlatform_None; }
  KOSIAsyncRequestsPlatformStrategy* CreatePlatformInstance(KOSAsyncRequestsPlatform_Type) override
  {
    return nullptr;
  }
  bool HandleSyncRun() override { return false; }

  bool IsEnoughElements() override { return static_cast<int>(pending.size()) >= k; }
  HRESULT GetSubRequests(KOSPlxVector<KOSAsyncRequest>& oRequests, bool iFlush) override
  {
    if (subRequestsAnswer != S_OK) return subRequestsAnswer;
    while (static_cast<int>(pending.size()) >= k || (iFlush && !pending.empty())) {
      const std::size_t size = std::min(pending.size(), static_cast<std::size_t>(k));
      std::vector<int> cut(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(size));
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(size));
      cuts.push_back(cut);
      oRequests.Append(MakeSubRequest(std::move(cut)).get());
    }
    return S_OK;
  }
  HRESULT GetElementAdder(ElementAdder& oAdder) override
  {
    oAdder = static_cast<ElementAdder>(&TestSplittableRequest::AddInts);
    return S_OK;
  }
  HRESULT SetDuplicateElementsExt(AsyncBuilderDuplicateElements iMode) override
  {
    duplicateModes.push_back(iMode);
    return S_OK;
  }
  // The clause is a std::string*.
  using KOSAsyncSplittableRequest::OverwriteWhereClause;

  int k;
  std::vector<int> pending;               // elements not cut yet
  std::vector<std::vector<int>> cuts;     // the elements of each sub-request, in order
  std::vector<AsyncBuilderDuplicateElements> duplicateModes;
  std::vector<std::string> whereClauses;  // texts given to OverwriteWhereClause
  HRESULT addAnswer = S_OK;               // AddElements' answer (elements kept only on S_OK)
  HRESULT subRequestsAnswer = S_OK;       // GetSubRequests' answer (nothing cut unless S_OK)
  Work work = [](const std::vector<int>&) { return KOSAsyncBGTask_Success; };

 protected:
  HRESULT OverwriteWhereClause(ElementAdder& oOverwriter) override
  {
    oOverwriter = static_cast<ElementAdder>(&TestSplittableRequest::SetWhereClause);
    return S_OK;
  }

 private:
  class CutTask : public KOSIAsyncBGTask {
   public:
    CutTask(Work iWork, std::vector<int> iElements) : _work(std::move(iWork)), _elements(std::move(iElements)) {}
    KOSAsyncBGTask_EndValue Run(KOSAsyncBGTaskNotifier&) override { return _work(_elements); }

   private:
    Work _work;
    std::vector<int> _elements;
  };

  KOSPlxSR<KOSAsyncRequest> MakeSubRequest(std::vector<int> iElements)
  {
    KOSPlxSR<KOSIAsyncBGTask> task(new CutTask(work, std::move(iElements)));
    KOSAsyncBackgroundRequest::Params params;
    params.Task = task.get();
    task->AddRef();  // the parameters own one
    return KOSPlxSR<KOSAsyncRequest>(new KOSAsyncBackgroundRequest(params));
  }
  HRESULT AddInts(void* iElements)
  {
    if (addAnswer != S_OK) return addAnswer;
    const auto* elements = static_cast<const std::vector<int>*>(iElements);
    pending.insert(pending.end(), elements->begin(), elements->end());
    return S_OK;
  }
  HRESULT SetWhereClause(void* iClause)
  {
    whereClauses.push_back(*static_cast<const std::string*>(iClause));
    return S_OK;
  }
};

}  // namespace kostest
