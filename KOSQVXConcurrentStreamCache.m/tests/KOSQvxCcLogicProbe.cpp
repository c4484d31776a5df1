// The cache probe's commands through the caching business logic (see
// KOSQvxCcProbe.cpp); the logic runs on the built-in engine of the
// environment. Stream (a, b) is the vault URL "/s<a>_<b>" (WS 1, late type
// "LT") and its bytes are "stream <a> <b>" repeated to 1000 + b bytes.
//
//   blstart <root>                      forces the cache root, starts the logic and
//                                       runs one transaction:
//                                       "blstart <0|1 served> <stream cache path>"
//   blguard / blunguard                 a forced cache transaction held / ended:
//                                       "blguard <depth>"
//   bldlid                              reserves a download id and attaches it:
//                                       "bldlid <hr> <id>"
//   blcommit <a> <first> <last> [kind]  finds or creates, writes and commits each
//                                       stream under the lock kind (0 local-save
//                                       ids, 1 download ids, the default, 2 none):
//                                       "blcommit <committed> <first failure>"
//   blfind <a> <first> <last>           "blfind <found> <equal bytes>", each read
//                                       through its cached connection
//   blflush                             FlushCache(1): "blflush <hr>"
//   blwaitfind <a> <first> <last> <s>   blfind until all are found or <s> seconds
//   blsession <a> <b>                   the session id that the lock-bytes of a cached
//                                       connection on stream (a, b) carries (kept open):
//                                       "blsession <id>"
//   bllsid <uuid>                       "bllsid <hr>" of IsLSIdReserved
//   (blfind, blsession and bllsid run in a transaction of their own, nested
//   in a held one)
//   blmix <threads> <rounds> <a>        threads mixing guards, commits of their own
//                                       streams (a, 1000 t + r) and finds:
//                                       "blmix <failures>"
#include <atomic>
#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KOSQvxCacheServices.h"
#include "KOSQvxCioTransferCtx.h"
#include "KOSQvxCioUrlUsageCtx.h"
#include "KOSQvxPowerIOAutoTransaction.h"
#include "KOSQvxPowerIOCachingBusinessLogic.h"
#include "KOSQvxPowerIOLockBytes.h"
#include "KOSVvsCacheUtil.h"

namespace kostest {

namespace {

std::vector<KOSQvxPowerIOAutoTransaction*> sGuards;

KOSQvxResourceReference LogicRef(int iA, int iB)
{
  return KOSQvxResourceReference(KOSVVSUrl("VAULT", "Store", ("/s" + std::to_string(iA) + "_" + std::to_string(iB)).c_str()),
                                 1, "LT");
}

std::string LogicBytes(int iA, int iB)
{
  const std::string unit = "stream " + std::to_string(iA) + " " + std::to_string(iB) + ";";
  std::string bytes;
  while (bytes.size() < static_cast<std::size_t>(1000 + iB)) bytes += unit;
  bytes.resize(static_cast<std::size_t>(1000 + iB));
  return bytes;
}

bool WriteCacheFile(const KOSVVSUrl& iUrl, const std::string& iBytes)
{
  KOSVVSURLConnection connection;
  if (FAILED(KOSVVSUrlAndStreamManager::OpenConnection(iUrl, connection, 1))) return false;
  KOSILockBytes2* bytes = connection.GetILockBytes2();
  if (!bytes) return false;
  std::uint32_t written = 0;
  const HRESULT hr = bytes->WriteAt(0, iBytes.data(), static_cast<std::uint32_t>(iBytes.size()), &written);
  bytes->Release();
  return SUCCEEDED(hr) && written == iBytes.size();
}

// 0 committed; otherwise the failing step's code.
long CommitOne(KOSQvxPowerIOCachingBusinessLogic& ioLogic, int iA, int iB, eLockType iLock = eLockDLIds)
{
  KOSPlxSR<KOSQvxCioUrlUsageCtx> ctx(new KOSQvxCioUrlUsageLoadingCtx(LogicRef(iA, iB)));
  KOSQvxCioTransferCtx* transfer = nullptr;
  unsigned char underTransfer = 0;
  const long found = ioLogic.FindOrCreateUrl(*ctx, transfer, 0, underTransfer);
  KOSPlxSR<KOSQvxCioTransferCtx> owned(transfer);
  if (found == 0) return 0;  // committed already
  if (found != 1) return found == 0 ? E_FAIL : found;
  KOSVVSUrl url;
  if (FAILED(transfer->GetDestinationUrl(url)) || !WriteCacheFile(url, LogicBytes(iA, iB))) return E_FAIL;
  return ioLogic.CommitUrlEntry(LogicRef(iA, iB), url, iLock);
}

// 0: not found; 1: found with other bytes; 2: found with its bytes.
int FindOne(KOSQvxPowerIOCachingBusinessLogic& ioLogic, int iA, int iB)
{
  KOSVVSUrl url;
  unsigned char underTransfer = 0;
  if (ioLogic.FindInCache(LogicRef(iA, iB), url, underTransfer) != 0) return 0;
  KOSPlxSR<KOSQvxCioUrlUsageCtx> ctx(new KOSQvxCioUrlUsageLoadingCtx(LogicRef(iA, iB)));
  if (FAILED(ioLogic.CreateUrlConnection(*ctx, url))) return 1;
  KOSILockBytes2* bytes = nullptr;
  if (FAILED(ctx->GetILockBytes2(bytes)) || !bytes) return 1;
  const std::string expected = LogicBytes(iA, iB);
  std::string read(expected.size() + 1, '\0');
  std::uint32_t got = 0;
  bytes->Open(0, 0, 0, 0);
  bytes->ReadAt(0, read.data(), static_cast<std::uint32_t>(read.size()), &got);
  bytes->Close(0);
  bytes->Release();
  read.resize(got);
  return read == expected ? 2 : 1;
}

// The engine reads only inside a transaction: each range is read in one of
// its own, an outermost one (which sees the last switch) unless the caller
// holds one.
std::pair<int, int> FindRange(KOSQvxPowerIOCachingBusinessLogic& ioLogic, int iA, int iFirst, int iLast)
{
  KOSQvxPowerIOAutoTransaction guard(1);
  int found = 0, equal = 0;
  for (int b = iFirst; b <= iLast; ++b) {
    const int outcome = FindOne(ioLogic, iA, b);
    found += outcome > 0;
    equal += outcome == 2;
  }
  return {found, equal};
}

}  // namespace

// Runs a command of the business logic: false when iCommand is none.
bool CcLogicCommand(const std::string& iCommand, const std::string& iArg, std::istringstream& ioRest)
{
  if (iCommand.rfind("bl", 0) != 0) return false;
  std::ostringstream out;
  out << iCommand;
  if (iCommand == "blstart") {
    KOSUnicodeString root(iArg);
    KOSQvxCacheServices::ForceCachePath(root);
    KOSQvxPowerIOCachingBusinessLogic& logic = KOSQvxPowerIOCachingBusinessLogic::Get();
    const long started = logic.StartTransaction();
    const long ended = SUCCEEDED(started) ? logic.EndTransaction() : started;
    out << " " << (SUCCEEDED(started) && SUCCEEDED(ended) ? 1 : 0) << " " << logic.GetStreamCachePath().ConvertToUTF8();
    std::cout << out.str() << std::endl;
    return true;
  }
  KOSQvxPowerIOCachingBusinessLogic& logic = KOSQvxPowerIOCachingBusinessLogic::Get();
  if (iCommand == "blguard") {
    sGuards.push_back(new KOSQvxPowerIOAutoTransaction(1));
    out << " " << logic.GetTransactionCounter();
  } else if (iCommand == "blunguard") {
    if (!sGuards.empty()) {
      delete sGuards.back();
      sGuards.pop_back();
    }
    out << " " << logic.GetTransactionCounter();
  } else if (iCommand == "bldlid") {
    KOSUuid id;
    const long hr = logic.GetDLId(id);
    if (SUCCEEDED(hr)) logic.AddDLId(id);
    out << " " << hr << " " << id.ToString();
  } else if (iCommand == "blcommit") {
    const int a = std::stoi(iArg);
    int first = 0, last = 0;
    std::string kindText;
    ioRest >> first >> last >> kindText;
    const int kind = kindText.empty() ? eLockDLIds : std::stoi(kindText);
    int committed = 0;
    long failure = 0;
    for (int b = first; b <= last; ++b) {
      const long hr = CommitOne(logic, a, b, static_cast<eLockType>(kind));
      if (SUCCEEDED(hr))
        ++committed;
      else if (failure == 0)
        failure = hr;
    }
    out << " " << committed << " " << failure;
  } else if (iCommand == "blfind" || iCommand == "blwaitfind") {
    const int a = std::stoi(iArg);
    int first = 0, last = 0, seconds = 0;
    ioRest >> first >> last >> seconds;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::pair<int, int> seen = FindRange(logic, a, first, last);
    while (iCommand == "blwaitfind" && seen.first < last - first + 1 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polling another process's switch
      logic.FlushCache(1);
      seen = FindRange(logic, a, first, last);
    }
    out << " " << seen.first << " " << seen.second;
  } else if (iCommand == "blsession") {
    const int a = std::stoi(iArg);
    int b = 0;
    ioRest >> b;
    KOSVVSUrl url;
    unsigned char underTransfer = 0;
    KOSUuid session = KOSUuid::Null();
    static std::vector<KOSPlxSR<KOSQvxCioUrlUsageCtx>> kept;
    KOSQvxPowerIOAutoTransaction guard(1);
    KOSPlxSR<KOSQvxCioUrlUsageCtx> ctx(new KOSQvxCioUrlUsageLoadingCtx(LogicRef(a, b)));
    KOSILockBytes2* bytes = nullptr;
    if (logic.FindInCache(LogicRef(a, b), url, underTransfer) == 0 && SUCCEEDED(logic.CreateUrlConnection(*ctx, url)) &&
        SUCCEEDED(ctx->GetILockBytes2(bytes)) && bytes) {
      void* cached = nullptr;
      if (SUCCEEDED(bytes->QueryInterface(IID_KOSIQvxPowerIOLockBytes, &cached)) && cached) {
        session = static_cast<KOSQvxPowerIOLockBytes*>(static_cast<KOSILockBytes2*>(cached))->GetSessionId();
        static_cast<KOSILockBytes2*>(cached)->Release();
      }
      bytes->Release();
      kept.push_back(ctx);
    }
    out << " " << session.ToString();
  } else if (iCommand == "bllsid") {
    KOSUuid id(iArg.c_str());
    KOSQvxPowerIOAutoTransaction guard(1);  // the reserved ids are read at an outermost start
    out << " " << logic.IsLSIdReserved(id);
  } else if (iCommand == "blflush") {
    out << " " << logic.FlushCache(1);
  } else if (iCommand == "blmix") {
    const int threads = std::stoi(iArg);
    int rounds = 0, a = 0;
    ioRest >> rounds >> a;
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([&, t] {
        for (int r = 0; r < rounds; ++r) {
          KOSQvxPowerIOAutoTransaction guard;
          KOSQvxPowerIOAutoTransaction lazy(0);
          if (!guard.Held() || FAILED(CommitOne(logic, a, 1000 * (t + 1) + r))) ++failures;
          if (FindOne(logic, a, 1000 * (t + 1) + r) != 2) ++failures;
          FindOne(logic, a, 1000 * ((t + 1) % threads + 1) + r);  // another thread's, maybe not there yet
        }
      });
    for (std::thread& worker : workers) worker.join();
    out << " " << failures.load();
  } else {
    out << " unknown";
  }
  std::cout << out.str() << std::endl;
  return true;
}

}  // namespace kostest
