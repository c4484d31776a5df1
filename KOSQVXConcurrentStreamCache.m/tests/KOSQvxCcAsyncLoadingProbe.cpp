// The cache probe's asynchronous loads and unloads through the transactions
// manager (see KOSQvxCcProbe.cpp and testing/include/KOSTestLoading.h), on
// the directory vault "VAULT" that "tlvault" registers. Each committed
// stream's MD5 goes to <log> ("-": none) as a line "<set> <index> <md5 hex>".
//
//   async-load <set> <seed> <count> <range> <form> <log>
//                                  loads <count> distinct streams of <set> drawn
//                                  from 1..<range> in a transaction of kind 1,
//                                  <form> "callback" (the vault's asynchronous
//                                  download, its end on this main thread) or
//                                  "helper" (a helper transfer and its result,
//                                  in this process) or "mp" (the front's
//                                  OpenConnections, the transfer in a real
//                                  helper process that learns this process's
//                                  vault sites from its connection),
//                                  under a download id reserved for the load:
//                                  "async-load <hr> <wrong bytes> <committed>
//                                  <downloaded>"
//   unload <set> <first> <last> <ls|none> <log>
//                                  unloads those streams (in the cache already)
//                                  in a transaction of kind 3; "ls" commits them
//                                  under a local-save id reserved and attached
//                                  here, with local save active:
//                                  "unload <hr> <committed> <local-save id>"
//   tlwaitfind <set> <first> <last> <seconds>
//                                  flushes and looks those streams up until all
//                                  are found (another process's commits, after
//                                  the cleaner's switch) or the time is up:
//                                  "tlwaitfind <found>"
#include <chrono>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "KOSAsyncTaskContextBase_NG.h"
#include "KOSBinary.h"
#include "KOSQvxAsyncMPConstants.h"
#include "KOSQvxAsyncProcessImplZOLTA.h"
#include "KOSQvxAsyncServices.h"
#include "KOSQvxAsyncVVSStandIn.h"
#include "KOSQvxVariables.h"
#include "KOSVVSPLMAndVaultSiteManager.h"
#include "KOSAsyncTasksServices_NG.h"
#include "KOSIAsyncTaskCompletionCallBackBase.h"
#include "KOSIQvxAsyncResult.h"
#include "KOSQvxBaseSessionCoordinator.h"
#include "KOSQvxCommandAsyncBase.h"
#include "KOSQvxPowerIOAutoTransaction.h"
#include "KOSQvxPowerIOCachingBusinessLogic.h"
#include "KOSQvxSessionHolders.h"
#include "KOSQvxVVSAsyncCallBackNotifier.h"
#include "KOSTestLoading.h"
#include "KOSVVSFaultInjection.h"

namespace kostest {

namespace {

KOSQvxCuteIOTransactionsManager& M() { return KOSQvxCuteIOTransactionsManager::GetInstance(); }

std::string Md5Hex(const std::string& iBytes)
{
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(iBytes.data(), iBytes.size(), digest, &length, EVP_md5(), nullptr);
  std::ostringstream hex;
  for (unsigned int i = 0; i < length; ++i) hex << std::hex << std::setw(2) << std::setfill('0') << int(digest[i]);
  return hex.str();
}

// Appends "<set> <index> <md5>" for each context whose connection reads
// bytes; the number of them.
int LogCommitted(const std::string& iLog, int iSet, const std::vector<int>& iIndexes, const Contexts& iContexts)
{
  std::ofstream log;
  if (iLog != "-") log.open(iLog, std::ios::app);
  int committed = 0;
  for (std::size_t i = 0; i < iContexts.size(); ++i) {
    const std::string bytes = ReadThroughConnection(*iContexts[i]);
    if (bytes.empty()) continue;
    ++committed;
    if (log.is_open()) log << iSet << " " << iIndexes[i] << " " << Md5Hex(bytes) << "\n";
  }
  return committed;
}

int gProgress = 0;  // progress reports of the last helper transfer

// Reads the main-thread queue until iDone (bounded).
template <typename F>
bool Pump(F iDone)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (!iDone()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (KOSQvxCommandAsyncBase::ForceReadingMessages(false) != S_OK) std::this_thread::yield();
  }
  return true;
}

// The multi-threaded vault tasks' completion: commit on success, else abort;
// then the end.
class Completion : public KOSIAsyncTaskCompletionCallBackBase {
 public:
  explicit Completion(const KOSUuid& iTransaction) : _transaction(iTransaction) {}
  HRESULT OnTaskCompleted(KOSAsyncTaskContextBase_NG& iContext) override
  {
    result = iContext._TaskStatus == S_TASK_OK ? M().FlushToPersistentCache(_transaction)
                                               : M().AbortStreamMgtContext(_transaction);
    if (iContext._TaskStatus != S_TASK_OK && SUCCEEDED(result)) result = E_FAIL;
    M().EndStreamMgtContext(_transaction);
    done = true;
    return S_OK;
  }
  HRESULT OnTaskProgressed(KOSAsyncTaskContextBase_NG&) override { return S_OK; }
  bool done = false;
  HRESULT result = E_FAIL;

 private:
  KOSUuid _transaction;
};

class Told : public KOSQvxVVSAsyncCallBackNotifier {
 public:
  HRESULT UpdateProgressBar(int, int) override { return ++gProgress, S_OK; }
  HRESULT TransactionIsCompleted(KOSIQvxAsyncResult&) override
  {
    told = true;
    return S_OK;
  }
  bool told = false;
};

HRESULT AsyncLoad(const Contexts& iContexts, bool iHelper)
{
  KOSUuid uuid;
  HRESULT hr = M().NewStreamMgtContext(KOSQvxCuteIOTransactionsManager::eAsyncLoading, uuid, nullptr);
  if (FAILED(hr)) return hr;
  for (const auto& context : iContexts)
    if (SUCCEEDED(hr)) hr = M().DeclareStream(uuid, context.get());
  if (SUCCEEDED(hr)) hr = M().PrepareInCache(uuid);
  if (FAILED(hr)) {
    M().AbortStreamMgtContext(uuid);
    M().EndStreamMgtContext(uuid);
    return hr;
  }
  if (iHelper) {
    KOSQvxAsyncVVSStandIn::SetInProcess(true);  // no helper process here
    KOSPlxSR<Told> notifier = KOSPlxSR<Told>::Adopt(new Told);
    KOSIQvxAsyncResult* result = nullptr;
    hr = M().CommunicateWithVault(uuid, notifier.get(), &result);
    // 1 or a failure: finished already; otherwise when the transfer ends.
    if (hr == S_OK) {
      KOSAsyncTasksServices_NG().WaitAllAsyncTasks();
      if (!Pump([&] { return notifier->told; })) hr = E_FAIL;
    }
    if (SUCCEEDED(hr) && result) hr = result->IsSuccess() == S_OK ? S_OK : E_FAIL;
    if (result) result->Release();
    return hr;
  }
  KOSPlxSR<Completion> completion = KOSPlxSR<Completion>::Adopt(new Completion(uuid));
  KOSUuid task = KOSUuid::NewRandom();
  hr = M().CommunicateWithVault(uuid, completion.get(), task);
  if (hr != S_OK) {
    const HRESULT ended = hr == S_FALSE ? M().FlushToPersistentCache(uuid) : M().AbortStreamMgtContext(uuid);
    M().EndStreamMgtContext(uuid);
    return FAILED(hr) ? hr : ended;
  }
  if (!Pump([&] { return completion->done; })) return E_FAIL;
  return completion->result;
}

// The host's vault sites as the stand-in repository's connection bytes.
KOSBinary SiteLines()
{
  std::string lines;
  for (int index : KOSVVSPLMAndVaultSiteManager::GetVaultSiteIndexes()) {
    KOSUnicodeString name, component;
    KOSVVSUnicodeStringHashtable properties;
    if (FAILED(KOSVVSPLMAndVaultSiteManager::GetVaultSiteName(index, name, component)) ||
        FAILED(KOSVVSPLMAndVaultSiteManager::GetVaultSiteDeclaredProperties(index, properties)))
      continue;
    lines += "VVSSITE\t" + name.ConvertToUTF8() + "\t" + component.ConvertToUTF8();
    for (const KOSUnicodeString& key : properties.Keys()) {
      KOSUnicodeString value;
      properties.Get(key, value);
      lines += "\t" + key.ConvertToUTF8() + "=" + value.ConvertToUTF8();
    }
    lines += "\n";
  }
  return KOSBinary(lines.data(), lines.size());
}

// Through the front, the transfer in a real helper.
HRESULT HelperLoad(const Contexts& iContexts)
{
  static bool connected = false;
  KOSQvxAsyncVVSStandIn::SetInProcess(false);
  gProgress = 0;
  if (!connected) {
    KOSQvxVariables::CheckProviderSupportedForMP("PLM1", true);
    KOSBinary sites = SiteLines();
    if (FAILED(KOSQvxAsyncServices().ConnectAuxilliaryProcess(&sites, "PLM1", "", ""))) return E_FAIL;
    connected = true;
  }
  std::vector<KOSQvxCioUrlUsageCtx*> list;
  for (const auto& context : iContexts) list.push_back(context.get());
  KOSPlxSR<Told> notifier = KOSPlxSR<Told>::Adopt(new Told);
  KOSIQvxAsyncResult* result = nullptr;
  HRESULT hr = KOSQvxAsyncServices().OpenConnections(list, notifier.get(), &result);
  if (hr == S_OK) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (!notifier->told && std::chrono::steady_clock::now() < deadline) {
      std::vector<KOSQvxAsyncProcessImplZOLTA*> all;
      KOSQvxAsyncMPConstants::GetAsyncMPConstants()->RetrieveAllProcess(all);
      if (!all.empty()) all.front()->IPCWait(100);
      KOSQvxCommandAsyncBase::ForceReadingMessages(false);
    }
    if (!notifier->told) hr = E_FAIL;
  }
  if (SUCCEEDED(hr) && result) hr = result->IsSuccess() == S_OK ? S_OK : E_FAIL;
  if (result) result->Release();
  return hr;
}

HRESULT Unload(int iSet, const std::vector<int>& iIndexes, std::vector<KOSPlxSR<KOSQvxCioUrlUsageCtx>>& oContexts)
{
  KOSUuid uuid;
  HRESULT hr = M().NewStreamMgtContext(KOSQvxCuteIOTransactionsManager::eUnloading, uuid, nullptr);
  if (FAILED(hr)) return hr;
  for (int i : iIndexes) {
    const KOSQvxResourceReference ref = VaultRef(iSet, i);
    oContexts.emplace_back(new KOSQvxCioUrlUsageSavingCtx(ref.GetVVSUrl(), ref.GetWMStamp(), ref.GetLateType()));
    if (SUCCEEDED(hr)) hr = M().DeclareStream(uuid, oContexts.back().get());
  }
  if (SUCCEEDED(hr)) hr = M().PrepareInCache(uuid);
  if (SUCCEEDED(hr)) hr = M().CommunicateWithVault(uuid);
  if (SUCCEEDED(hr)) hr = M().FlushToPersistentCache(uuid);
  else M().AbortStreamMgtContext(uuid);
  M().EndStreamMgtContext(uuid);
  return hr;
}

}  // namespace

bool CcAsyncTransactionCommand(const std::string& iCommand, const std::string& iArg, std::istringstream& ioRest)
{
  if (iCommand == "async-load") {
    const int set = std::stoi(iArg);
    unsigned seed = 0;
    int count = 0, range = 0;
    std::string form, log;
    ioRest >> seed >> count >> range >> form >> log;
    const std::vector<int> indexes = DrawIndexes(seed, count, range);
    std::vector<KOSQvxResourceReference> refs;
    for (int i : indexes) refs.push_back(VaultRef(set, i));
    const Contexts contexts = NewContexts(refs);

    KOSQvxPowerIOCachingBusinessLogic& logic = KOSQvxPowerIOCachingBusinessLogic::Get();
    const std::uint64_t before = KOSVVSFaultInjection::GetTransferCount();
    HRESULT hr = S_OK;
    {
      KOSQvxPowerIOAutoTransaction guard(1);
      KOSUuid id;
      const bool reserved = SUCCEEDED(logic.GetDLId(id));
      if (reserved) logic.AddDLId(id);
      hr = form == "mp" ? HelperLoad(contexts) : AsyncLoad(contexts, form == "helper");
      if (reserved) {
        logic.DetachDLId(id);
        logic.ReleaseDLId(id);
      }
    }
    const std::uint64_t downloaded = KOSVVSFaultInjection::GetTransferCount() - before;
    int wrong = 0;
    for (std::size_t i = 0; i < contexts.size(); ++i)
      if (ReadThroughConnection(*contexts[i]) != VaultBytes(set, indexes[i])) ++wrong;
    const int committed = LogCommitted(log, set, indexes, contexts);
    std::cout << "async-load " << hr << " " << wrong << " " << committed << " " << downloaded;
    if (form == "mp") std::cout << " progress " << (gProgress > 0 ? "yes" : "no");
    std::cout << std::endl;
    return true;
  }
  if (iCommand == "tlwaitfind") {
    const int set = std::stoi(iArg);
    int first = 0, last = 0, seconds = 0;
    ioRest >> first >> last >> seconds;
    KOSQvxPowerIOCachingBusinessLogic& logic = KOSQvxPowerIOCachingBusinessLogic::Get();
    const auto count = [&] {
      KOSQvxPowerIOAutoTransaction guard(1);
      int found = 0;
      for (int i = first; i <= last; ++i) {
        KOSVVSUrl url;
        unsigned char underTransfer = 0;
        found += logic.FindInCache(VaultRef(set, i), url, underTransfer) == 0;
      }
      return found;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int found = count();
    while (found < last - first + 1 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polling another process's switch
      logic.FlushCache(1);
      found = count();
    }
    std::cout << "tlwaitfind " << found << std::endl;
    return true;
  }
  if (iCommand == "unload") {
    const int set = std::stoi(iArg);
    int first = 0, last = 0;
    std::string ls, log;
    ioRest >> first >> last >> ls >> log;
    std::vector<int> indexes;
    for (int i = first; i <= last; ++i) indexes.push_back(i);
    KOSQvxPowerIOCachingBusinessLogic& logic = KOSQvxPowerIOCachingBusinessLogic::Get();
    KOSUuid id = KOSUuid::Null();
    if (ls == "ls") {
      {
        KOSQvxPowerIOAutoTransaction guard(1);
        logic.GetLSId(id);
      }
      logic.AddLSId(id);  // stays attached: the process's later commits keep it too
      QvxSessionCoordinatorInstance::GetCoordinator()->SetReasonForTest(KOSQvxBaseSessionCoordinator::Reason_Active);
    }
    std::vector<KOSPlxSR<KOSQvxCioUrlUsageCtx>> contexts;
    const HRESULT hr = Unload(set, indexes, contexts);
    if (ls == "ls")
      QvxSessionCoordinatorInstance::GetCoordinator()->SetReasonForTest(
          KOSQvxBaseSessionCoordinator::Reason_Deactivated);
    const int committed = SUCCEEDED(hr) ? LogCommitted(log, set, indexes, contexts) : 0;
    std::cout << "unload " << hr << " " << committed << " " << id.ToString() << std::endl;
    return true;
  }
  return false;
}

}  // namespace kostest
