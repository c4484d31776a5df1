// The cache probe: a long-lived process that a test drives line by line over
// its standard input; each command answers one line on its standard output.
//
//   shared|exclusive|wait <lock file>   a file lock made directly: one attempt
//                                       (shared, exclusive) or an untimed wait
//   release                             drops the lock held, if any
//   ipc <cache root>                    holds the root's machine-wide guard
//   root <cache root>                   makes the layout (and its directories)
//   hold <lock name> shared|exclusive <ticks>
//                                       takes the named lock of the layout
//   unhold                              releases the named lock
//   killat <point>                      SIGKILLs itself when it reaches <point>
//   writeinfo <n>                       writes the global information n
//   moves <count> <write-through 0|1>   <count> times: writes the "Tempo" global
//                                       information i (point "tempo-written")
//                                       and moves it over the real one
//   readuntil <n>                       reads the global information until it
//                                       reads n; answers the reads and the
//                                       reads that were not one whole record
//   append <count> <a> <k>              appends <count> blocks to journal 0: block
//                                       b (from 1) holds 1 + b % k LOCK orders of
//                                       stream (a, b); answers the result and the
//                                       bytes appended (point "append-half" is
//                                       half-way through each block's write)
//   announce                            prints "taking" before each append asks
//                                       for "LogGuard.lck"
//   poll <orders> <k> <positions file>  collects journal 0 with ReadOrderFiles
//                                       until <orders> orders came, checking that
//                                       each block came whole and once; writes
//                                       each start reached to the file; answers
//                                       the orders, the calls that delivered and
//                                       the faults seen
//   kinds                               ends a block of 1 LOCK, 2 UNLOCK, 3 LSID,
//                                       4 DLID, 5 INVALID and 6 REMOVE orders
//   indexwrite <index dir> <n>          commits LOCK orders of streams 1..n (size
//                                       = the stream's number) into the index
//   indexread <index dir> <n>           answers how many of streams 1..n the
//                                       index holds exactly as indexwrite wrote
//                                       them (size, URL and lock ids)
//   indexlog <index dir>                DebugLogEntriesStillLocked on the index
//   site <cache root> <AW|PW>           registers the cache site on that root
//   openurl <url>                       opens a connection on a cache URL and
//                                       keeps it open
//   closeurl                            closes that connection
//   ftrlines AW <used> <maybe> <gone>   on generation 0 of the layout: the
//   ftrlines PW <removed> <maybe>       files-to-remove operations that write
//                                       each of their trace lines (see FtrLines)
//   clean <max> <strategy>              one cleaner run on the layout; answers
//                                       its result and whether it switched
//                                       (its steps are kill points)
//   launch <max> <strategy>             makes the cleaner launcher of the layout
//   tryclean <sync> <all>               asks the launcher for a run
//   waitidle                            waits until the launcher's run ended
//   holdat <step>                       runs stop at <step>, print "held <step>"
//                                       and go on at "go"
//   appendlocks <first> <last>          appends one block to the current journal:
//                                       LOCK orders of streams first..last, each
//                                       a new file of the site (id 1, 10 bytes)
//   genread <n>                         reads the generation that the global
//                                       information names: per stream 1..n
//                                       "." absent, "L" locked, "U" unlocked
// and the engine commands of KOSQvxCcEngineProbe.cpp, the interface and load
// worker commands of KOSQvxCcLoadProbe.cpp, and those of the caching business
// logic ("bl...") of KOSQvxCcLogicProbe.cpp and its identifier services
// ("id...") of KOSQvxCcIdsProbe.cpp, and the saves of KOSQvxCcSavingProbe.cpp.
// Global information i: NumSwitch i, NumLog i, CacheSize 1000 i.
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KOSIQvxCcMutex.h"
#include "KOSQvxCcCleaner.h"
#include "KOSQvxCcCleanerLauncher.h"
#include "KOSQvxCcDirPathsVariable.h"
#include "KOSQvxCcDirPathsFixed.h"
#include "KOSQvxCcFileHelpers.h"
#include "KOSQvxCcFilesToRemoveManager.h"
#include "KOSQvxCcIPCLock.h"
#include "KOSQvxCcIndexGlobalInfo.h"
#include "KOSQvxCcJournalReader.h"
#include "KOSQvxCcJournalWriter.h"
#include "KOSQvxCcOrdersTestUtil.h"
#include "KOSQvxCcTagdbMgr.h"
#include "KOSVVSPLMAndVaultSiteManager.h"
#include "KOSVvsCacheUtil.h"
#include "KOSVVSUrlAndStreamManager.h"

namespace kostest {
void CcPoint(const std::string& iPoint);
bool CcEngineCommand(const std::string& iCommand, const std::string& iArg, std::istringstream& ioRest);
bool CcLogicCommand(const std::string& iCommand, const std::string& iArg, std::istringstream& ioRest);
bool CcTransactionCommand(const std::string& iCommand, const std::string& iArg, std::istringstream& ioRest);
bool CcAsyncTransactionCommand(const std::string& iCommand, const std::string& iArg, std::istringstream& ioRest);
bool CcIdsCommand(const std::string& iCommand, const std::string& iArg, std::istringstream& ioRest);
bool CcSavingCommand(const std::string& iCommand, const std::string& iArg, std::istringstream& ioRest);
void CcEngineExit();
bool CcLoadCommand(const std::string& iCommand, const std::string& iArg, std::istringstream& ioRest);
void CcLoadExit();
void CcReached(const std::string& iPoint);
}  // namespace kostest

namespace {

std::string sKillPoint;

void Reached(const std::string& iPoint) { kostest::CcPoint(iPoint); }

}  // namespace

void kostest::CcReached(const std::string& iPoint)
{
  if (iPoint == sKillPoint) ::raise(SIGKILL);
}

namespace {

KOSQvxCcIndexGlobalInfo Info(int iValue)
{
  KOSQvxCcIndexGlobalInfo info;
  info.NumSwitch = info.NumLog = iValue;
  info.CacheSize = 1000ull * static_cast<unsigned>(iValue);
  return info;
}

bool sAnnounce = false;

// A cleaner run stopped at sHoldStep until "go".
std::mutex sHoldMutex;
std::condition_variable sHoldChanged;
std::string sHoldStep;
bool sGo = false;

void CleanerStep(const char* iStep)
{
  Reached(iStep);
  std::unique_lock lock(sHoldMutex);
  if (sHoldStep.empty() || sHoldStep != iStep) return;
  std::cout << "held " << iStep << std::endl;
  sHoldChanged.wait_for(lock, std::chrono::minutes(5), [] { return sGo; });
}

std::string AppendLocks(KOSQvxCcDirPathsFixed* iLayout, std::uint32_t iFirst, std::uint32_t iLast)
{
  KOSQvxCcIndexGlobalInfo info;
  if (!iLayout || KOSQvxCcIndexGlobalInfo::GetGlobalInformation(iLayout, info) != S_OK) return "appendlocks -1";
  KOSQvxCcOrderStream block;
  HRESULT hr = block.StartOrders();
  for (std::uint32_t s = iFirst; s <= iLast && SUCCEEDED(hr); ++s) {
    KOSVVSUrl url;
    hr = KOSVvsCacheUtil::CreateUrlFromUrlPattern(KOSVVSUrl("v", "", KOSUnicodeString("s")), url);
    if (FAILED(hr)) break;
    KOSPlxArray<KOSUuid> ids;
    ids.Append(kostest::CcUuid(1));
    const KOSPlxSR<KOSQvxCcLockIndexOrder> order(
        new KOSQvxCcLockIndexOrder(kostest::CcStreamId(s, 0), KOSQvxCcUrlInfo(url, ids), 10));
    hr = block.WriteOrder(order.get());
  }
  KOSWPlxBinaryStream out;
  if (SUCCEEDED(hr)) hr = block.EndOrders(out);
  std::int64_t after = 0;
  if (SUCCEEDED(hr)) hr = KOSQvxCcJournalWriter(iLayout, info.NumLog).WriteJournalsInLogFile(out, after);
  return "appendlocks " + std::to_string(hr);
}

std::string GenRead(KOSQvxCcDirPathsFixed* iLayout, int iCount)
{
  KOSQvxCcIndexGlobalInfo info;
  if (!iLayout || KOSQvxCcIndexGlobalInfo::GetGlobalInformation(iLayout, info) != S_OK) return "gen -1";
  KOSQvxCcDirPathsVariable generation;
  generation.Init(iLayout, info.NumSwitch);
  KOSQvxCcTagdbMgr mgr;
  if (mgr.Open(generation.GetIndexDirPath()) != S_OK) return "gen -2";
  std::string states;
  for (int s = 1; s <= iCount; ++s) {
    KOSQvxCcStreamEntry entry;
    const HRESULT hr = mgr.GetUrlInfos(kostest::CcStreamId(static_cast<std::uint32_t>(s), 0), entry);
    if (hr == S_FALSE) {
      states += '.';
      continue;
    }
    bool locked = false;
    for (const KOSQvxCcUrlInfo& url : entry.GetUrlInfos()) locked = locked || !url.GetLockIds().IsEmpty();
    states += hr != S_OK ? '?' : locked ? 'L' : 'U';
  }
  mgr.CommitAndClose();
  return "gen " + std::to_string(info.NumSwitch) + " " + states;
}

void AppendHook(int iStage)
{
  if (iStage == 0 && sAnnounce) std::cout << "taking" << std::endl;
  if (iStage == 1) Reached("append-half");
}

KOSUnicodeString JournalPath(KOSQvxCcDirPathsFixed* iLayout)
{
  return iLayout->GetCumulLogFilePath(KOSQvxCcDirPathsFixed::GetCumulLogFileName(0));
}

std::string Append(KOSQvxCcDirPathsFixed* iLayout, int iCount, std::uint32_t iA, int iK)
{
  if (!iLayout || iK < 1) return "append -1 0";
  KOSQvxCcJournalWriter::SetAppendHookForTest(&AppendHook);
  KOSQvxCcJournalWriter writer(iLayout, 0);
  HRESULT hr = S_OK;
  long long bytes = 0;
  for (int b = 1; b <= iCount && SUCCEEDED(hr); ++b) {
    kostest::CcBytes block;
    const std::string data = kostest::CcLockBlock(iA, static_cast<std::uint32_t>(b), 1 + b % iK);
    block.Raw(data);
    std::int64_t after = 0;
    hr = writer.WriteJournalsInLogFile(block.Stream(), after);
    if (SUCCEEDED(hr)) bytes += static_cast<long long>(data.size());
  }
  return "append " + std::to_string(hr) + " " + std::to_string(bytes);
}

// Reads journal 0 as the cleaner does while others append to it.
std::string Poll(KOSQvxCcDirPathsFixed* iLayout, long iOrders, int iK, const std::string& iPositions)
{
  if (!iLayout || iK < 1) return "poll -1 0 0";
  std::ofstream positions(iPositions);
  std::map<std::pair<std::uint32_t, std::uint32_t>, int> seen;  // orders per block
  long orders = 0, deliveries = 0, faults = 0;
  std::int64_t start = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (orders < iOrders && std::chrono::steady_clock::now() < deadline) {
    KOSQvxCcLsidOrders lsids;
    KOSQvxCcDlidOrders dlids;
    KOSQvxCcStreamOrders streams;
    std::set<KOSQvxStreamId> invalid;
    KOSPlxArray<KOSVVSUrl> removed;
    const std::int64_t before = start;
    const HRESULT hr = ReadOrderFiles(JournalPath(iLayout), start, lsids, dlids, streams, invalid, removed);
    if (hr != S_OK) {
      if (start != before) ++faults;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // pacing only
      continue;
    }
    ++deliveries;
    positions << start << "\n";
    std::map<std::pair<std::uint32_t, std::uint32_t>, int> got;
    for (const auto& order : streams) {
      const std::uint8_t* id = order->GetStreamId().GetBytes();
      std::uint32_t a = 0, b = 0;
      for (int i = 0; i < 4; ++i) a |= std::uint32_t(id[i]) << (8 * i), b |= std::uint32_t(id[4 + i]) << (8 * i);
      ++got[{a, b}];
      ++orders;
    }
    for (const auto& [block, count] : got) {
      if (count != 1 + static_cast<int>(block.second % static_cast<std::uint32_t>(iK))) ++faults;  // part of a block
      if (seen[block]++) ++faults;                                                                  // twice
    }
  }
  return "poll " + std::to_string(orders) + " " + std::to_string(deliveries) + " " + std::to_string(faults);
}

std::string Kinds()
{
  KOSQvxCcOrderStream stream;
  HRESULT hr = stream.StartOrders();
  const KOSPlxSR<KOSQvxCcIndexOrder> orders[] = {
      kostest::CcLock(1, 1, 1, 1),
      new KOSQvxCcUnlockIndexOrder(kostest::CcStreamId(1, 1), kostest::CcUuid(1)),
      new KOSQvxCcLockUnlockLsidOrder(kostest::CcUuid(2), true),
      new KOSQvxCcDlidIndexOrder(kostest::CcUuid(3), true),
      new KOSQvxCcInvalidIndexOrder(kostest::CcStreamId(2, 2)),
      new KOSQvxCcRemoveIndexOrder(kostest::CcUrl("r")),
  };
  for (int kind = 0; kind < 6; ++kind)
    for (int n = 0; n <= kind && SUCCEEDED(hr); ++n) hr = stream.WriteOrder(orders[kind].get());
  KOSWPlxBinaryStream out;
  if (SUCCEEDED(hr)) hr = stream.EndOrders(out);
  return "kinds " + std::to_string(hr);
}

// The entry indexwrite gives stream s: size s, URL "n<s>_0" held by lock ids
// 1 .. 1 + s % 2.
bool IsWritten(const KOSQvxCcStreamEntry& iEntry, std::uint32_t iS)
{
  const KOSPlxSR<KOSQvxCcLockIndexOrder> lock = kostest::CcLock(iS, 0, 1 + static_cast<int>(iS % 2), iS);
  const auto& infos = iEntry.GetUrlInfos();
  return iEntry.GetSize() == iS && infos.Size() == 1 && infos[1].GetUrl() == lock->GetUrl() &&
         infos[1].GetLockIds() == lock->GetUrlInfo().GetLockIds();
}

std::string Index(const std::string& iCommand, const std::string& iDir, int iCount)
{
  KOSQvxCcTagdbMgr mgr;
  HRESULT hr = mgr.Open(KOSUnicodeString(iDir));
  long found = 0;
  for (int s = 1; s <= iCount && SUCCEEDED(hr); ++s) {
    const KOSQvxStreamId id = kostest::CcStreamId(static_cast<std::uint32_t>(s), 0);
    if (iCommand == "indexwrite") {
      KOSQvxCcStreamOrders orders;
      orders.Append(KOSPlxSR<KOSQvxCcLockUnlockUrlCtxOrder>(kostest::CcLock(static_cast<std::uint32_t>(s), 0, 1 + s % 2,
                                                                           static_cast<std::uint64_t>(s)).get()));
      KOSQvxCcCacheUrlEntries urls;
      bool cleanable = false;
      hr = mgr.ApplyUrlOrders(id, orders, urls, cleanable);
    } else if (iCommand == "indexread") {
      KOSQvxCcStreamEntry entry;
      if (mgr.GetUrlInfos(id, entry) == S_OK && IsWritten(entry, static_cast<std::uint32_t>(s))) ++found;
    }
  }
  if (iCommand == "indexlog") mgr.DebugLogEntriesStillLocked();
  const HRESULT closed = mgr.CommitAndClose();
  if (SUCCEEDED(hr)) hr = closed;
  return iCommand + " " + std::to_string(hr) + " " + std::to_string(found);
}

// Archives: <used> used (100 bytes) then to remove, <maybe> and <gone> maybe to
// remove, a save (the test deleted <gone>'s file), a purge of all three.
// Per file: <removed> to remove, <maybe> maybe to remove, a save, a read of
// that save, a purge. Answers the results in order.
std::string FtrLines(KOSQvxCcDirPathsFixed* iLayout, const std::string& iKind, std::istringstream& ioArgs)
{
  if (!iLayout) return "ftrlines -1";
  KOSQvxCcDirPathsVariable generation;
  generation.Init(iLayout, 0);
  generation.CreateDirIfNecessary();
  std::vector<KOSVVSUrl> urls;
  for (std::string text; ioArgs >> text;) urls.emplace_back(KOSUnicodeString(text));
  std::vector<HRESULT> results;
  if (iKind == "AW" && urls.size() == 3) {
    KOSQvxCcFilesToRemoveAW aw;
    results = {aw.Read(generation),         aw.AddAUsedFile(urls[0], 100),   aw.AddAFileToRemove(urls[0], 100),
               aw.AddAFileMaybeToRemove(urls[1]), aw.AddAFileMaybeToRemove(urls[2]), aw.Write(nullptr),
               aw.Delete()};
  } else if (iKind == "PW" && urls.size() == 2) {
    KOSQvxCcFilesToRemovePW pw, back;
    results = {pw.Read(generation),   pw.AddAFileToRemove(urls[0], 0), pw.AddAFileMaybeToRemove(urls[1]),
               pw.Write(nullptr),     back.Read(generation),           back.Delete()};
  } else {
    return "ftrlines -1";
  }
  std::string answer = "ftrlines";
  for (const HRESULT hr : results) answer += " " + std::to_string(hr);
  return answer;
}

bool IsWhole(const KOSQvxCcIndexGlobalInfo& iInfo)
{
  return iInfo.VersionCache == 1 && iInfo.NumLog == iInfo.NumSwitch &&
         iInfo.CacheSize == 1000ull * static_cast<unsigned>(iInfo.NumSwitch) && iInfo.DeltaCurrentLog == 0;
}

}  // namespace

int main()
{
  KOSIQvxCcMutex* held = nullptr;   // shared|exclusive|wait
  KOSIQvxCcMutex* named = nullptr;  // hold
  KOSQvxCcIPCLock* guard = nullptr;
  KOSQvxCcDirPathsFixed* layout = nullptr;
  std::unique_ptr<KOSQvxCcCleanerLauncher> launcher;
  KOSQvxCcCleaner::SetStepHookForTest(&CleanerStep);
  std::unique_ptr<KOSVVSURLConnection> connection;
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string command, arg;
    in >> command >> arg;
    if (command == "ipc") {
      delete guard;
      guard = new KOSQvxCcIPCLock(KOSUnicodeString(arg), 0);
      std::cout << "ipc " << guard->IsTaken() << std::endl;
    } else if (command == "release") {
      if (held) held->Release();
      held = nullptr;
      std::cout << "released" << std::endl;
    } else if (command == "shared" || command == "exclusive" || command == "wait") {
      if (held) held->Release();
      held = KOSQvxCcNewFileLockMutex(KOSUnicodeString(arg));
      held->AddRef();
      if (command == "shared") held->timed_shared_lock(0);
      else if (command == "exclusive") held->timed_lock(0);
      else held->lock();
      std::cout << command << " " << int(held->islocked()) << std::endl;
    } else if (command == "root") {
      if (layout) layout->Release();
      layout = nullptr;
      const HRESULT hr = KOSQvxCcDirPathsFixed::CreateDirPathFix(KOSUnicodeString(arg), layout);
      if (layout) layout->CreateDirIfNecessary();
      std::cout << "root " << (hr == S_OK) << std::endl;
    } else if (command == "hold") {
      std::string how;
      std::uint32_t ticks = 0;
      in >> how >> ticks;
      if (named) named->Release();
      named = nullptr;
      const KOSPlxKeyString name(arg);
      const HRESULT hr = layout ? KOSQvxCcCreateMutex(layout, name, name == "GlobalGuard.lck" ? 3 : 1, named) : E_FAIL;
      unsigned char got = 0;
      if (hr == S_OK) got = how == "shared" ? named->timed_shared_lock(ticks) : named->timed_lock(ticks);
      std::cout << "hold " << int(got) << std::endl;
    } else if (command == "unhold") {
      if (named) named->unlock();
      std::cout << "unheld" << std::endl;
    } else if (command == "killat") {
      sKillPoint = arg;
      std::cout << "armed" << std::endl;
    } else if (command == "writeinfo") {
      const HRESULT hr = layout ? KOSQvxCcIndexGlobalInfo::WriteGlobalInformation(layout->GetGlobalInformationPath(),
                                                                                  Info(std::stoi(arg)))
                                : E_FAIL;
      std::cout << "writeinfo " << hr << std::endl;
    } else if (command == "moves") {
      int writeThrough = 0;
      in >> writeThrough;
      const int count = std::stoi(arg);
      HRESULT hr = layout ? S_OK : E_FAIL;
      if (layout) {
        const KOSUnicodeString real = layout->GetGlobalInformationPath();
        const KOSUnicodeString tempo(real.ConvertToUTF8() + "Tempo");
        for (int i = 1; i <= count && SUCCEEDED(hr); ++i) {
          hr = KOSQvxCcIndexGlobalInfo::WriteGlobalInformation(tempo, Info(i));
          Reached("tempo-written");
          if (SUCCEEDED(hr)) hr = KOSQvxCcMoveFile(tempo, real, writeThrough != 0, true);
        }
      }
      std::cout << "moves " << hr << std::endl;
    } else if (command == "readuntil") {
      const int last = std::stoi(arg);
      long reads = 0, broken = 0;
      for (KOSQvxCcIndexGlobalInfo info; layout && info.NumSwitch != last && broken < 100; ++reads) {
        info = KOSQvxCcIndexGlobalInfo();
        if (KOSQvxCcIndexGlobalInfo::GetGlobalInformation(layout, info) != S_OK || !IsWhole(info)) ++broken;
      }
      std::cout << "read " << reads << " " << broken << std::endl;
    } else if (command == "append") {
      int a = 0, k = 1;
      in >> a >> k;
      std::cout << Append(layout, std::stoi(arg), static_cast<std::uint32_t>(a), k) << std::endl;
    } else if (command == "announce") {
      sAnnounce = true;
      std::cout << "announcing" << std::endl;
    } else if (command == "poll") {
      int k = 1;
      std::string positions;
      in >> k >> positions;
      std::cout << Poll(layout, std::stol(arg), k, positions) << std::endl;
    } else if (command == "indexwrite" || command == "indexread" || command == "indexlog") {
      int count = 0;
      in >> count;
      std::cout << Index(command, arg, count) << std::endl;
    } else if (command == "site") {
      std::string schema;
      in >> schema;
      auto* def = new KOSVVSVaultSiteDescriptorDefinition(KOSUnicodeString("PowerIOCache"));
      def->DeclareComponentImplementingVaultBehavior(KOSUnicodeString("TestComponent"));
      def->DeclareProperty(KOSUnicodeString("FVS.SessionCacheHead"), KOSUnicodeString(arg));
      def->DeclareProperty(KOSUnicodeString("FVS.Schema"), KOSUnicodeString(schema));
      int site = 0;
      std::cout << "site " << KOSVVSPLMAndVaultSiteManager::RegisterVaultSiteDescriptorDefinition(def, site)
                << std::endl;
    } else if (command == "openurl") {
      connection = std::make_unique<KOSVVSURLConnection>();
      std::cout << "openurl "
                << KOSVVSUrlAndStreamManager::OpenConnection(KOSVVSUrl(KOSUnicodeString(arg)), *connection, 0)
                << std::endl;
    } else if (command == "closeurl") {
      connection.reset();
      std::cout << "closed" << std::endl;
    } else if (command == "ftrlines") {
      std::cout << FtrLines(layout, arg, in) << std::endl;
    } else if (command == "clean") {
      int strategy = 1;
      in >> strategy;
      HRESULT hr = E_FAIL;
      bool switched = false;
      if (layout) {
        KOSQvxCcCleaner cleaner(layout, std::stoull(arg), strategy);
        cleaner.Clean(1);
        hr = cleaner.GetResult();
        switched = cleaner.IsSwitched();
      }
      std::cout << "clean " << hr << " " << switched << std::endl;
    } else if (command == "launch") {
      int strategy = 1;
      in >> strategy;
      launcher = std::make_unique<KOSQvxCcCleanerLauncher>();
      std::cout << "launch " << launcher->Init(layout, std::stoull(arg), strategy) << std::endl;
    } else if (command == "tryclean") {
      int all = 0;
      in >> all;
      const HRESULT hr = launcher ? launcher->TryClean(static_cast<unsigned char>(std::stoi(arg)),
                                                       static_cast<unsigned char>(all))
                                  : E_FAIL;
      std::cout << "tryclean " << hr << std::endl;
    } else if (command == "waitidle") {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
      while (launcher && launcher->IsRunning() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // pacing only
      std::cout << "idle " << (launcher && !launcher->IsRunning()) << std::endl;
    } else if (command == "holdat") {
      std::lock_guard lock(sHoldMutex);
      sHoldStep = arg;
      sGo = false;
      std::cout << "holding" << std::endl;
    } else if (command == "go") {
      {
        std::lock_guard lock(sHoldMutex);
        sGo = true;
      }
      sHoldChanged.notify_all();
      std::cout << "going" << std::endl;
    } else if (command == "appendlocks") {
      std::uint32_t last = 0;
      in >> last;
      std::cout << AppendLocks(layout, static_cast<std::uint32_t>(std::stoul(arg)), last) << std::endl;
    } else if (command == "genread") {
      std::cout << GenRead(layout, std::stoi(arg)) << std::endl;
    } else if (command == "kinds") {
      std::cout << Kinds() << std::endl;
    } else if (kostest::CcEngineCommand(command, arg, in)) {
    } else if (kostest::CcLoadCommand(command, arg, in)) {
    } else if (kostest::CcLogicCommand(command, arg, in)) {
    } else if (kostest::CcTransactionCommand(command, arg, in)) {
    } else if (kostest::CcAsyncTransactionCommand(command, arg, in)) {
    } else if (kostest::CcIdsCommand(command, arg, in)) {
    } else if (kostest::CcSavingCommand(command, arg, in)) {
    } else {
      std::cout << "unknown " << command << std::endl;
    }
  }
  kostest::CcLoadExit();
  kostest::CcEngineExit();
  launcher.reset();
  delete guard;
  if (held) held->Release();
  if (named) named->Release();
  if (layout) layout->Release();
  return 0;
}
