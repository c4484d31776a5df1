// The cache probe's commands on the cache interface of the concurrent engine
// and its load worker (see KOSQvxCcProbe.cpp). Streams are those of
// KOSQvxCcLoadTestUtil.h, downloaded from the directory vault.
//
//   vault <dir>                       registers the directory vault "vault"
//   pio <cache root>                  makes the engine behind the interface
//   droppio                           destroys it (its ids are released)
//   cstart / cend                     "cstart|cend <hr> <depth>"
//   ccommit <n> [dl]                  in the open transaction: a new cache URL,
//                                     the download of stream n into it, the
//                                     commit (with a new download id with dl,
//                                     kept reserved: the stream is held)
//   ccommits <first> <last> <k>       commits streams first..last, k to a
//                                     transaction of its own; "ccommits <hr> <n>"
//   cfind <n>                         "cfind <hr> <size>": FindUrl then the size
//   cfindall <first> <last>           in the open transaction: "cfindall <found>
//                                     <sized>", sized = found with its size
//   cread <n> [keep]                  in the open transaction: finds n, locks it
//                                     for the session, reads it through a
//                                     lock-bytes: "cread <hr> <whole>"; keep
//                                     leaves the lock-bytes open (held)
//   cclose <n>                        closes the kept lock-bytes of n
//   cgetls|cgetdl                     "cgetls <hr> <id>"
//   cisls|cisdl|crells|creldl <id>    "cisls <hr>" ...
//   cclean                            the synchronous clean of the interface
//   cinhibit <0|1>
//   cverify <first> <last>            in a transaction of its own, every stream
//                                     found is read through a lock-bytes:
//                                     "cverify <found> <whole> <torn> <gone>"
//   cload <seed> <ops> <first> <count> <commit|mixed> <done file>
//                                     the load worker: <ops> random operations on
//                                     streams first..first+count-1, one
//                                     transaction each; each stream committed in
//                                     a transaction that ended well goes to the
//                                     done file as "d <n>", the one of the open
//                                     transaction first as "o <n>". commit: only
//                                     commits, of the streams in turn; mixed: also
//                                     reads (some lock-bytes kept open), downloads
//                                     given up and removed, ids reserved and
//                                     released, finds, releases of the session's
//                                     lock, closes and releases of what is held.
//                                     Answers
//                                     "cload <ops> <failures> <waits> <torn>
//                                     <gone>" (waits: starts that timed out; gone:
//                                     found streams whose file had been evicted)
//   cheld                             "cheld <n>...": streams held by a kept
//                                     lock-bytes or a download id
//   killafter <point> <count>         SIGKILL at the count-th time <point>
//                                     ("load-start", "load-commit",
//                                     "append-half") is reached
#include <cerrno>
#include <csignal>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "KOSQvxCcJournalWriter.h"
#include "KOSQvxCcLoadTestUtil.h"
#include "KOSQvxCcPowerIOCache.h"
#include "KOSVVSPLMAndVaultSiteManager.h"
#include "KOSVVSUrlAndStreamManager.h"

namespace kostest {

void CcPoint(const std::string& iPoint);

namespace {

std::unique_ptr<KOSQvxCcPowerIOCache> sCache;

// A stream read and kept open, with the session id its creation gave.
struct Kept {
  KOSVVSURLConnection connection;
  KOSUuid session;
};
std::map<std::uint32_t, Kept> sKept;
std::map<std::uint32_t, KOSUuid> sHeldByDlid;  // streams committed with a download id kept

std::string sKillPoint;
int sKillCount = 0;

void LoadPoint(const std::string& iPoint)
{
  if (iPoint == sKillPoint && --sKillCount <= 0) ::raise(SIGKILL);
  CcPoint(iPoint);
}

void AppendHook(int iStage)
{
  if (iStage == 1) LoadPoint("append-half");
}

// What the vault answers for a cache file that is not there.
const HRESULT kMissingFile = KOSMakeHR(0x80070000u | ENOENT);

std::string Hr(HRESULT iHr) { return std::to_string(static_cast<long>(iHr)); }
std::string Text(const KOSUuid& iId) { return iId.ConvertToString().ConvertToUTF8(); }

// A new cache URL holding stream n's bytes from the vault.
HRESULT Download(std::uint32_t iStream, KOSVVSUrl& oUrl)
{
  HRESULT hr = sCache->CreateUrlIntoCache(CcLoadRef(iStream), oUrl, 0);
  if (FAILED(hr)) return hr;
  std::vector<KOSVVSTransfer> transfers(1);
  transfers[0].source = CcLoadVaultUrl(iStream);
  transfers[0].target = oUrl;
  return KOSVVSUrlAndStreamManager::DownloadUrls(transfers);
}

HRESULT Commit(std::uint32_t iStream, bool iWithDlid)
{
  KOSVVSUrl url;
  HRESULT hr = Download(iStream, url);
  KOSPlxArray<KOSUuid> ids;
  KOSUuid dlid;
  if (SUCCEEDED(hr) && iWithDlid && SUCCEEDED(hr = sCache->GetDLId(dlid))) ids.Append(dlid);
  if (SUCCEEDED(hr)) hr = sCache->CommitUrlEntryAndLock(CcLoadRef(iStream), url, ids);
  if (SUCCEEDED(hr) && iWithDlid) {
    const auto [it, added] = sHeldByDlid.emplace(iStream, dlid);
    if (!added) sCache->ReleaseDLId(dlid);  // the stream is held already
  }
  return hr;
}

// Reads the connection's whole stream.
HRESULT ReadAll(const KOSVVSURLConnection& iConnection, std::string& oBytes)
{
  KOSILockBytes2* bytes = iConnection.GetILockBytes2();
  if (!bytes) return E_FAIL;
  KOSLockBytesStat stat;
  HRESULT hr = bytes->Stat(stat);
  if (SUCCEEDED(hr) && stat.size > (1u << 20)) hr = E_FAIL;
  if (SUCCEEDED(hr)) {
    oBytes.assign(stat.size, '\0');
    std::uint32_t read = 0;
    hr = bytes->ReadAt(0, oBytes.data(), static_cast<std::uint32_t>(stat.size), &read);
    if (SUCCEEDED(hr) && read != stat.size) hr = E_FAIL;
  }
  bytes->Release();
  return hr;
}

enum class ReadOutcome { kMissing, kWhole, kTorn, kGone, kFailed };

// Finds stream n, locks it for the session, opens a lock-bytes on it and
// reads it. With iKeep the lock-bytes stays open (in sKept).
ReadOutcome Read(std::uint32_t iStream, bool iKeep, HRESULT& oHr)
{
  const KOSQvxResourceReference ref = CcLoadRef(iStream);
  KOSVVSUrl url;
  unsigned char underTransfer = 0;
  oHr = sCache->FindUrl(ref, url, underTransfer);
  if (oHr != S_OK) return FAILED(oHr) ? ReadOutcome::kFailed : ReadOutcome::kMissing;
  if (FAILED(oHr = sCache->CommitUrlEntryAndLock(ref, url, KOSPlxArray<KOSUuid>()))) return ReadOutcome::kFailed;
  Kept kept;
  if (FAILED(oHr = sCache->OnPowerIOLockByteCreation(ref, kept.session))) return ReadOutcome::kFailed;
  ReadOutcome outcome = ReadOutcome::kFailed;
  oHr = KOSVVSUrlAndStreamManager::OpenConnection(url, kept.connection, 0);
  std::string bytes;
  if (oHr == kMissingFile) {
    outcome = ReadOutcome::kGone;  // evicted by a generation this process does not see yet
    oHr = S_OK;
  } else if (SUCCEEDED(oHr) && SUCCEEDED(oHr = ReadAll(kept.connection, bytes))) {
    outcome = CcLoadIsWhole(iStream, bytes) ? ReadOutcome::kWhole : ReadOutcome::kTorn;
  }
  if (outcome == ReadOutcome::kWhole && iKeep && !sKept.count(iStream)) {
    sKept.emplace(iStream, std::move(kept));
    return outcome;
  }
  kept.connection = KOSVVSURLConnection();
  const HRESULT deleted = sCache->OnPowerIOLockByteDeletion(ref, kept.session);
  if (SUCCEEDED(oHr)) oHr = deleted;
  return FAILED(oHr) ? ReadOutcome::kFailed : outcome;
}

HRESULT Close(std::uint32_t iStream)
{
  const auto found = sKept.find(iStream);
  if (found == sKept.end()) return E_FAIL;
  const KOSUuid session = found->second.session;
  sKept.erase(found);
  return sCache->OnPowerIOLockByteDeletion(CcLoadRef(iStream), session);
}

HRESULT Start()
{
  int depth = 0;
  return sCache->StartTransaction(&depth);
}
HRESULT End()
{
  int depth = 0;
  return sCache->EndTransaction(&depth);
}

// The ids of the interface: reserved at once, free once released.
HRESULT Ids()
{
  KOSUuid ls, dl;
  HRESULT hr = sCache->GetLSId(ls);
  if (SUCCEEDED(hr)) hr = sCache->IsAValidLsId(ls) == S_OK ? S_OK : E_UNEXPECTED;
  if (SUCCEEDED(hr)) hr = sCache->ReleaseLSId(ls, 0);
  if (SUCCEEDED(hr)) hr = sCache->IsAValidLsId(ls) == S_FALSE ? S_OK : E_UNEXPECTED;
  if (SUCCEEDED(hr)) hr = sCache->GetDLId(dl);
  if (SUCCEEDED(hr)) hr = sCache->IsDLIdReserved(dl) == S_OK ? S_OK : E_UNEXPECTED;
  if (SUCCEEDED(hr)) hr = sCache->ReleaseDLId(dl);
  if (SUCCEEDED(hr)) hr = sCache->IsDLIdReserved(dl) == S_FALSE ? S_OK : E_UNEXPECTED;
  return hr;
}

struct LoadCounts {
  long ops = 0, failures = 0, waits = 0, torn = 0, gone = 0;
};

void Fail(LoadCounts& ioCounts, const char* iWhat, std::uint32_t iStream, HRESULT iHr)
{
  ++ioCounts.failures;
  std::cerr << "cload " << ::getpid() << ": " << iWhat << " " << iStream << " failed hr=" << Hr(iHr) << std::endl;
}

std::string Load(std::uint32_t iSeed, long iOps, std::uint32_t iFirst, std::uint32_t iCount, bool iMixed,
                 const std::string& iDoneFile)
{
  if (!sCache || iCount == 0) return "cload -1";
  KOSQvxCcJournalWriter::SetAppendHookForTest(&AppendHook);
  std::ofstream done(iDoneFile, std::ios::app);
  std::mt19937 random(iSeed);
  LoadCounts counts;
  for (; counts.ops < iOps; ++counts.ops) {
    // Commits alone take the streams in turn, so that each is committed once.
    const std::uint32_t stream =
        iFirst + static_cast<std::uint32_t>((iMixed ? random() : static_cast<unsigned long>(counts.ops)) % iCount);
    const unsigned pick = iMixed ? static_cast<unsigned>(random() % 100) : 0;
    const bool withDlid = iMixed && random() % 8 == 0 && sHeldByDlid.size() < 4;
    const bool keep = random() % 6 == 0;
    HRESULT hr = Start();
    if (FAILED(hr)) {
      ++counts.waits;  // another process's switch held the lock past the bound
      continue;
    }
    LoadPoint("load-start");
    bool committed = false;
    if (pick < 35) {
      done << "o " << stream << std::endl;
      hr = Commit(stream, withDlid);
      if (FAILED(hr)) Fail(counts, "commit", stream, hr);
      committed = SUCCEEDED(hr);
      LoadPoint("load-commit");
    } else if (pick < 60) {
      switch (Read(stream, keep && sKept.size() < 3, hr)) {
        case ReadOutcome::kFailed: Fail(counts, "read", stream, hr); break;
        case ReadOutcome::kTorn: ++counts.torn; Fail(counts, "torn read", stream, hr); break;
        case ReadOutcome::kGone: ++counts.gone; break;
        default: break;
      }
    } else if (pick < 68) {
      // A download given up: its URL goes.
      KOSVVSUrl url;
      hr = Download(stream, url);
      if (SUCCEEDED(hr)) hr = sCache->TryToRemoveUrlFromCache(CcLoadRef(stream), url);
      if (FAILED(hr)) Fail(counts, "remove", stream, hr);
    } else if (pick < 75) {
      if (FAILED(hr = Ids())) Fail(counts, "ids", stream, hr);
    } else if (pick < 82) {
      KOSVVSUrl url;
      unsigned char underTransfer = 0;
      const unsigned char belongs = sCache->isUrlBelongingToCache(CcLoadRef(stream));
      hr = sCache->FindUrl(CcLoadRef(stream), url, underTransfer);
      if (FAILED(hr) || (hr == S_OK) != (belongs != 0)) Fail(counts, "find", stream, hr);
    } else if (pick < 94) {
      // The session no longer needs the stream (unless it holds it): it may go.
      if (!sKept.count(stream) && !sHeldByDlid.count(stream) &&
          FAILED(hr = sCache->RemoveAnEntryFromSession(CcLoadRef(stream))))
        Fail(counts, "release", stream, hr);
    } else if (!sKept.empty()) {
      if (FAILED(hr = Close(sKept.begin()->first))) Fail(counts, "close", stream, hr);
    } else if (!sHeldByDlid.empty()) {
      const auto held = sHeldByDlid.begin();
      if (FAILED(hr = sCache->ReleaseDLId(held->second))) Fail(counts, "release", held->first, hr);
      sHeldByDlid.erase(held);
    }
    hr = End();
    if (FAILED(hr)) Fail(counts, "end", stream, hr);
    else if (committed) done << "d " << stream << std::endl;
  }
  return "cload " + std::to_string(counts.ops) + " " + std::to_string(counts.failures) + " " +
         std::to_string(counts.waits) + " " + std::to_string(counts.torn) + " " + std::to_string(counts.gone);
}

std::string Verify(std::uint32_t iFirst, std::uint32_t iLast)
{
  if (FAILED(Start())) return "cverify -1";
  long found = 0, whole = 0, torn = 0, gone = 0;
  for (std::uint32_t s = iFirst; s <= iLast; ++s) {
    HRESULT hr = S_OK;
    const ReadOutcome outcome = Read(s, false, hr);
    found += outcome != ReadOutcome::kMissing;
    whole += outcome == ReadOutcome::kWhole;
    torn += outcome == ReadOutcome::kTorn || outcome == ReadOutcome::kFailed;
    gone += outcome == ReadOutcome::kGone;
    if (outcome != ReadOutcome::kWhole && outcome != ReadOutcome::kMissing)
      std::cerr << "cverify " << s << ": " << static_cast<int>(outcome) << " hr=" << Hr(hr) << std::endl;
  }
  End();
  return "cverify " + std::to_string(found) + " " + std::to_string(whole) + " " + std::to_string(torn) + " " +
         std::to_string(gone);
}

std::uint32_t Num(const std::string& iText) { return static_cast<std::uint32_t>(std::stoul(iText)); }

}  // namespace

// Runs a command of this file: false when iCommand is none.
bool CcLoadCommand(const std::string& iCommand, const std::string& iArg, std::istringstream& ioRest)
{
  std::ostringstream out;
  if (iCommand == "vault") {
    auto* def = new KOSVVSVaultSiteDescriptorDefinition(KOSUnicodeString("vault"));
    def->DeclareComponentImplementingVaultBehavior(KOSUnicodeString("TestComponent"));
    def->DeclareProperty(KOSUnicodeString("FVS.VaultRoot"), KOSUnicodeString(iArg));
    int site = 0;
    out << "vault " << Hr(KOSVVSPLMAndVaultSiteManager::RegisterVaultSiteDescriptorDefinition(def, site));
  } else if (iCommand == "pio") {
    sKept.clear();
    sHeldByDlid.clear();
    sCache.reset();
    sCache = std::make_unique<KOSQvxCcPowerIOCache>(KOSUnicodeString(iArg), 0);
    out << "pio " << (sCache->GetEngine().GetDirPaths() != nullptr);
  } else if (iCommand == "killafter") {
    sKillPoint = iArg;
    ioRest >> sKillCount;
    out << "armed";
  } else if (iCommand == "droppio") {
    sKept.clear();
    sHeldByDlid.clear();
    sCache.reset();
    out << "dropped";
  } else if (!sCache) {
    return false;
  } else if (iCommand == "cstart" || iCommand == "cend") {
    int depth = -1;
    const HRESULT hr = iCommand == "cstart" ? sCache->StartTransaction(&depth) : sCache->EndTransaction(&depth);
    out << iCommand << " " << Hr(hr) << " " << depth;
  } else if (iCommand == "ccommit") {
    std::string dl;
    ioRest >> dl;
    out << "ccommit " << Hr(Commit(Num(iArg), dl == "dl"));
  } else if (iCommand == "ccommits") {
    std::uint32_t last = 0, k = 1;
    ioRest >> last >> k;
    HRESULT hr = S_OK;
    long n = 0;
    for (std::uint32_t s = Num(iArg); s <= last && SUCCEEDED(hr);) {
      if (FAILED(hr = Start())) break;
      for (std::uint32_t i = 0; i < k && s <= last && SUCCEEDED(hr); ++i, ++s)
        if (SUCCEEDED(hr = Commit(s, false))) ++n;
      const HRESULT ended = End();
      if (SUCCEEDED(hr)) hr = ended;
    }
    out << "ccommits " << Hr(hr) << " " << n;
  } else if (iCommand == "cfind") {
    KOSVVSUrl url;
    unsigned char underTransfer = 0;
    std::int64_t size = -1;
    unsigned char exact = 0;
    const HRESULT hr = sCache->FindUrl(CcLoadRef(Num(iArg)), url, underTransfer);
    if (hr == S_OK) sCache->GetSizeOfStreamByte(CcLoadRef(Num(iArg)), size, exact);
    out << "cfind " << Hr(hr) << " " << size;
  } else if (iCommand == "cfindall") {
    std::uint32_t last = 0;
    ioRest >> last;
    long found = 0, sized = 0;
    for (std::uint32_t s = Num(iArg); s <= last; ++s) {
      KOSVVSUrl url;
      unsigned char underTransfer = 0, exact = 0;
      std::int64_t size = -1;
      if (sCache->FindUrl(CcLoadRef(s), url, underTransfer) != S_OK) continue;
      ++found;
      if (sCache->GetSizeOfStreamByte(CcLoadRef(s), size, exact) == S_OK &&
          size == static_cast<std::int64_t>(CcLoadSize(s)))
        ++sized;
    }
    out << "cfindall " << found << " " << sized;
  } else if (iCommand == "cread") {
    std::string keep;
    ioRest >> keep;
    HRESULT hr = S_OK;
    const ReadOutcome outcome = Read(Num(iArg), keep == "keep", hr);
    out << "cread " << Hr(hr) << " " << (outcome == ReadOutcome::kWhole);
  } else if (iCommand == "cclose") {
    out << "cclose " << Hr(Close(Num(iArg)));
  } else if (iCommand == "cgetls" || iCommand == "cgetdl") {
    KOSUuid id;
    const HRESULT hr = iCommand == "cgetls" ? sCache->GetLSId(id) : sCache->GetDLId(id);
    out << iCommand << " " << Hr(hr) << " " << Text(id);
  } else if (iCommand == "cisls" || iCommand == "cisdl" || iCommand == "crells" || iCommand == "creldl") {
    const KOSUuid id(iArg.c_str());
    const HRESULT hr = iCommand == "cisls"    ? sCache->IsAValidLsId(id)
                       : iCommand == "cisdl"  ? sCache->IsDLIdReserved(id)
                       : iCommand == "crells" ? sCache->ReleaseLSId(id, 0)
                                              : sCache->ReleaseDLId(id);
    out << iCommand << " " << Hr(hr);
  } else if (iCommand == "cclean") {
    out << "cclean " << Hr(sCache->Clean());
  } else if (iCommand == "cinhibit") {
    sCache->InhibitCleaner(static_cast<unsigned char>(std::stoi(iArg)));
    out << "cinhibited";
  } else if (iCommand == "cverify") {
    std::uint32_t last = 0;
    ioRest >> last;
    out << Verify(Num(iArg), last);
  } else if (iCommand == "cload") {
    long ops = 0;
    std::uint32_t first = 0, count = 0;
    std::string mix, doneFile;
    ioRest >> ops >> first >> count >> mix >> doneFile;
    out << Load(Num(iArg), ops, first, count, mix == "mixed", doneFile);
  } else if (iCommand == "cheld") {
    out << "cheld";
    std::map<std::uint32_t, int> held;
    for (const auto& [stream, kept] : sKept) held[stream] = 1;
    for (const auto& [stream, id] : sHeldByDlid) held[stream] = 1;
    for (const auto& [stream, one] : held) out << " " << stream;
  } else {
    return false;
  }
  std::cout << out.str() << std::endl;
  return true;
}

// Destroys the engine before the probe's other objects.
void CcLoadExit()
{
  sKept.clear();
  sHeldByDlid.clear();
  sCache.reset();
}

}  // namespace kostest
