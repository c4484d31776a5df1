// The cache probe's saves through the transactions manager (see
// KOSQvxCcProbe.cpp and testing/include/KOSTestSaving.h): new streams saved
// as vault streams of the directory vault "VAULT" ("tlvault"), with the
// bytes kostest::SavedBytes(set, i, salt). A finished save appends one line
// per stream to its log, "<S|L> <set> <i> <MD5 of its bytes>", synced.
//
//   save <set> <first> <last> <salt> <log> <kill> [async]
//                                        saves streams first..last of <set> (kind 2,
//                                        or kind 5 through the helper transfer with
//                                        "async"); <kill> "none", "prepare" (SIGKILL
//                                        once the bytes are written) or "end" (after
//                                        the commit, before the end):
//                                        "save <hr> <streams logged>"
//   local-save <set> <first> <last> <salt> <log> <kill>
//                                        the same as a local save (kind 4), committed
//                                        under the local-save ids attached ("idaddls"):
//                                        "local-save <hr> <streams logged>"
//   lsverify <log>                       loads every stream of the log (its last
//                                        line per stream) through one loading
//                                        transaction: "lsverify <hr> <streams>
//                                        <local saves not cached before the load>
//                                        <MD5s that differ> <downloads>"
//   lsfound <set> <first> <last>         in a transaction of its own, the streams
//                                        found in the cache: "lsfound <found>"
//   tlcount                              "tlcount <transfers this process tried>"
#include <csignal>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "KOSAsyncTasksServices_NG.h"
#include "KOSIQvxAsyncResult.h"
#include "KOSQvxAsyncVVSStandIn.h"
#include "KOSQvxPowerIOAutoTransaction.h"
#include "KOSQvxPowerIOCachingBusinessLogic.h"
#include "KOSQvxVVSAsyncCallBackNotifier.h"
#include "KOSTestSaving.h"
#include "KOSVVSFaultInjection.h"

namespace kostest {

namespace {

using Manager = KOSQvxCuteIOTransactionsManager;

[[noreturn]] void KillSelf()
{
  ::kill(::getpid(), SIGKILL);
  for (;;) ::pause();
}

class Ended : public KOSQvxVVSAsyncCallBackNotifier {
 public:
  HRESULT UpdateProgressBar(int, int) override { return S_OK; }
  HRESULT TransactionIsCompleted(KOSIQvxAsyncResult& iResult) override
  {
    success = iResult.IsSuccess();
    return S_OK;
  }
  HRESULT success = E_FAIL;
};

bool AppendSynced(const std::string& iPath, const std::string& iText)
{
  const int fd = ::open(iPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, iText.data(), iText.size()) == static_cast<ssize_t>(iText.size()) && ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// One save of kind iKind in the generator's order; the kind 5 exchange goes
// to the helper transfer, whose end commits (or aborts) and ends it.
HRESULT Save(Manager::eContextType iKind, const SavingContexts& iContexts, int iSet, int iFirst, unsigned iSalt,
             const std::string& iKill)
{
  const auto bytes = [&](std::size_t i) { return SavedBytes(iSet, iFirst + static_cast<int>(i), iSalt); };
  const auto step = [&](const KOSUuid&, int iStep) {
    if ((iStep == 1 && iKill == "prepare") || (iStep == 2 && iKill == "end")) KillSelf();
  };
  if (iKind != Manager::eAsyncSaving) return SaveInOrder(iKind, iContexts, bytes, step);
  Manager& manager = Manager::GetInstance();
  KOSUuid uuid;
  HRESULT hr = manager.NewStreamMgtContext(iKind, uuid, nullptr);
  for (const auto& context : iContexts)
    if (SUCCEEDED(hr)) hr = manager.DeclareStream(uuid, context.get());
  if (SUCCEEDED(hr)) hr = manager.PrepareInCache(uuid);
  for (std::size_t i = 0; i < iContexts.size() && SUCCEEDED(hr); ++i)
    if (!WriteThroughConnection(*iContexts[i], bytes(i))) hr = E_FAIL;
  if (FAILED(hr)) {
    manager.AbortStreamMgtContext(uuid);
    manager.EndStreamMgtContext(uuid);
    return hr;
  }
  step(uuid, 1);
  auto* ended = new Ended;
  KOSIQvxAsyncResult* result = nullptr;
  KOSQvxAsyncVVSStandIn::SetInProcess(true);  // no helper process here
  hr = manager.CommunicateWithVault(uuid, ended, &result);
  if (SUCCEEDED(hr)) KOSAsyncTasksServices_NG().WaitAllAsyncTasks();
  KOSQvxAsyncVVSStandIn::SetInProcess(false);
  if (result) result->Release();
  if (SUCCEEDED(hr)) hr = ended->success;
  ended->Release();
  return hr;
}

}  // namespace

bool CcSavingCommand(const std::string& iCommand, const std::string& iArg, std::istringstream& ioRest)
{
  std::ostringstream out;
  out << iCommand;
  if (iCommand == "save" || iCommand == "local-save") {
    const int set = std::stoi(iArg);
    int first = 0, last = 0;
    unsigned salt = 0;
    std::string log, kill, mode;
    ioRest >> first >> last >> salt >> log >> kill >> mode;
    const Manager::eContextType kind = iCommand == "local-save" ? Manager::eLocalSaving
                                       : mode == "async"        ? Manager::eAsyncSaving
                                                                : Manager::eSaving;
    const SavingContexts contexts = NewSavingContexts(set, first, last);
    const HRESULT hr = Save(kind, contexts, set, first, salt, kill);
    int logged = 0;
    if (SUCCEEDED(hr)) {
      std::string lines;
      const char* tag = kind == Manager::eLocalSaving ? "L " : "S ";
      for (int i = first; i <= last; ++i, ++logged)
        lines += tag + std::to_string(set) + " " + std::to_string(i) + " " + Md5Hex(SavedBytes(set, i, salt)) + "\n";
      if (!AppendSynced(log, lines)) logged = -1;
    }
    out << " " << hr << " " << logged;
  } else if (iCommand == "lsverify") {
    std::map<std::pair<int, int>, std::pair<bool, std::string>> streams;  // (set, i) -> (local, MD5)
    std::ifstream in(iArg);
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::string tag, md5;
      int set = 0, i = 0;
      if (fields >> tag >> set >> i >> md5 && md5.size() == 32) streams[{set, i}] = {tag == "L", md5};
    }
    KOSQvxPowerIOCachingBusinessLogic& logic = KOSQvxPowerIOCachingBusinessLogic::Get();
    int notCached = 0;
    std::vector<KOSQvxResourceReference> refs;
    {
      KOSQvxPowerIOAutoTransaction guard(1);
      for (const auto& [key, value] : streams) {
        refs.push_back(VaultRef(key.first, key.second));
        KOSVVSUrl url;
        unsigned char underTransfer = 0;
        if (value.first && logic.FindInCache(refs.back(), url, underTransfer) != 0) ++notCached;
      }
    }
    const Contexts contexts = NewContexts(refs);
    const std::uint64_t before = KOSVVSFaultInjection::GetTransferCount();
    const HRESULT hr = LoadInOrder(contexts);
    const std::uint64_t downloads = KOSVVSFaultInjection::GetTransferCount() - before;
    int wrong = 0, n = 0;
    for (const auto& [key, value] : streams) wrong += Md5Hex(ReadThroughConnection(*contexts[n++])) != value.second;
    out << " " << hr << " " << streams.size() << " " << notCached << " " << wrong << " " << downloads;
  } else if (iCommand == "lsfound") {
    const int set = std::stoi(iArg);
    int first = 0, last = 0, found = 0;
    ioRest >> first >> last;
    KOSQvxPowerIOAutoTransaction guard(1);
    for (int i = first; i <= last && guard.Held(); ++i) {
      KOSVVSUrl url;
      unsigned char underTransfer = 0;
      found += guard->FindInCache(VaultRef(set, i), url, underTransfer) == 0;
    }
    out << " " << found;
  } else if (iCommand == "tlcount") {
    out << " " << KOSVVSFaultInjection::GetTransferCount();
  } else {
    return false;
  }
  std::cout << out.str() << std::endl;
  return true;
}

}  // namespace kostest
