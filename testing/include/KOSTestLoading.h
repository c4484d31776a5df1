#pragma once

// Loads through the transactions manager on a directory vault, for the
// loading tests and the cache probe's "load" command: the vault site
// "VAULT" keeps stream i of set a in "<root>/@Store/a/s<i>", its bytes a
// function of (a, i) and of a size that grows with i.

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <shared_mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KOSPlxSR.h"
#include "KOSQvxCioUrlUsageCtx.h"
#include "KOSQvxCuteIOTransaction.h"
#include "KOSQvxCuteIOTransactionsManager.h"
#include "KOSVVSPLMAndVaultSiteManager.h"
#include "KOSVVSUrlAndStreamManager.h"

// Tests reach the transactions' and the manager's protected members here.
struct KOSQvxCuteIOTransactionAccess {
  static KOSUnicodeString Name(KOSQvxCuteIOTransaction& iTransaction) { return iTransaction.GetTransactionName(); }
  static int LockKind(KOSQvxCuteIOTransaction& iTransaction) { return iTransaction._LocalVaultCacheLock; }
  static std::FILE* JournalFile(KOSQvxCuteIOTransaction& iTransaction) { return iTransaction.GetJournalFile(); }
};
struct KOSQvxCuteIOTransactionsManagerAccess {
  static KOSPlxSR<KOSQvxCuteIOTransaction> Find(const KOSUuid& iUuid)
  {
    return KOSQvxCuteIOTransactionsManager::GetInstance()._GetTransaction(iUuid);
  }
  static std::size_t Count()
  {
    KOSQvxCuteIOTransactionsManager& manager = KOSQvxCuteIOTransactionsManager::GetInstance();
    std::shared_lock lock(manager._lock);
    return manager._transactions.size();
  }
};

namespace kostest {

inline std::string VaultBytes(int iSet, int iIndex)
{
  const std::string unit = "vault " + std::to_string(iSet) + " " + std::to_string(iIndex) + ";";
  std::string bytes;
  const std::size_t size = 200 + static_cast<std::size_t>(iIndex % 97) * 37;
  while (bytes.size() < size) bytes += unit;
  bytes.resize(size);
  return bytes;
}

inline KOSVVSUrl VaultUrl(int iSet, int iIndex, const char* iSite = "VAULT")
{
  return KOSVVSUrl(KOSPlxKeyString(iSite), KOSPlxKeyString("Store"),
                   KOSUnicodeString("/" + std::to_string(iSet) + "/s" + std::to_string(iIndex)));
}

inline KOSQvxResourceReference VaultRef(int iSet, int iIndex, const char* iSite = "VAULT")
{
  return KOSQvxResourceReference(VaultUrl(iSet, iIndex, iSite), 1, KOSUnicodeString("LT"));
}

// Registers the directory vault iSite on iRoot (made 0700) with the extra
// properties; its index.
inline int RegisterDirectoryVault(const std::string& iRoot, const char* iSite = "VAULT",
                                  const std::vector<std::pair<std::string, std::string>>& iProperties = {})
{
  ::mkdir(iRoot.c_str(), 0700);
  auto* def = new KOSVVSVaultSiteDescriptorDefinition(KOSUnicodeString(iSite));
  def->DeclareComponentImplementingVaultBehavior(KOSUnicodeString("TestComponent"));
  def->DeclareProperty(KOSUnicodeString("FVS.VaultRoot"), KOSUnicodeString(iRoot));
  for (const auto& [k, v] : iProperties) def->DeclareProperty(KOSUnicodeString(k), KOSUnicodeString(v));
  int index = -1;
  if (FAILED(KOSVVSPLMAndVaultSiteManager::RegisterVaultSiteDescriptorDefinition(def, index))) return -1;
  return index;
}

// Writes streams iFirst..iLast of set iSet into the vault at iRoot (the
// file is replaced whole, so a reader never sees a partial one).
inline bool WriteVaultStreams(const std::string& iRoot, int iSet, int iFirst, int iLast)
{
  const std::string dir = iRoot + "/@Store/" + std::to_string(iSet);
  ::mkdir((iRoot + "/@Store").c_str(), 0700);
  ::mkdir(dir.c_str(), 0700);
  for (int i = iFirst; i <= iLast; ++i) {
    const std::string path = dir + "/s" + std::to_string(i), temp = path + ".tmp" + std::to_string(::getpid());
    const std::string bytes = VaultBytes(iSet, i);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) return false;
  }
  return true;
}

// iCount distinct indexes of 1..iRange (all of them when fewer), in an order
// drawn from iSeed.
inline std::vector<int> DrawIndexes(unsigned iSeed, int iCount, int iRange)
{
  std::vector<int> indexes(static_cast<std::size_t>(iRange));
  std::iota(indexes.begin(), indexes.end(), 1);
  std::mt19937 random(iSeed);
  std::shuffle(indexes.begin(), indexes.end(), random);
  indexes.resize(static_cast<std::size_t>(std::min(iCount, iRange)));
  return indexes;
}

// The bytes a context's connection reads (empty without one).
inline std::string ReadThroughConnection(const KOSQvxCioUrlUsageCtx& iContext)
{
  KOSILockBytes2* bytes = nullptr;
  if (FAILED(iContext.GetILockBytes2(bytes)) || !bytes) return std::string();
  std::string read;
  bytes->Open(0, 0, 0, 0);
  char buffer[65536];
  for (std::uint64_t at = 0;;) {
    std::uint32_t got = 0;
    if (FAILED(bytes->ReadAt(at, buffer, sizeof buffer, &got)) || got == 0) break;
    read.append(buffer, got);
    at += got;
  }
  bytes->Close(0);
  bytes->Release();
  return read;
}

// Writes iBytes from the start of the stream a context's connection holds.
inline bool WriteThroughConnection(const KOSQvxCioUrlUsageCtx& iContext, const std::string& iBytes)
{
  KOSILockBytes2* bytes = nullptr;
  if (FAILED(iContext.GetILockBytes2(bytes)) || !bytes) return false;
  bool ok = SUCCEEDED(bytes->Open(2 | KOSILockBytes2::kCreate, 0, 0, 0));
  std::uint32_t written = 0;
  ok = ok && SUCCEEDED(bytes->SetSize(0)) &&
       SUCCEEDED(bytes->WriteAt(0, iBytes.data(), static_cast<std::uint32_t>(iBytes.size()), &written)) &&
       written == iBytes.size() && SUCCEEDED(bytes->Flush());
  bytes->Close(0);
  bytes->Release();
  return ok;
}

using Contexts = std::vector<KOSPlxSR<KOSQvxCioUrlUsageCtx>>;

inline Contexts NewContexts(const std::vector<KOSQvxResourceReference>& iRefs)
{
  Contexts contexts;
  for (const KOSQvxResourceReference& ref : iRefs)
    contexts.emplace_back(new KOSQvxCioUrlUsageLoadingCtx(ref));
  return contexts;
}

// One load in the legacy downloader's order: new transaction, each context
// declared, prepared, exchanged, then committed (or aborted at the first
// failure), always ended. iStep(uuid, n) runs after preparation (n 1) and
// before the end (n 2). The first failure, else S_OK; oUuid gets the
// transaction's UUID.
template <class Hook>
HRESULT LoadInOrder(const Contexts& iContexts, Hook&& iStep, KOSUuid* oUuid = nullptr)
{
  KOSQvxCuteIOTransactionsManager& manager = KOSQvxCuteIOTransactionsManager::GetInstance();
  KOSUuid uuid;
  HRESULT hr = manager.NewStreamMgtContext(KOSQvxCuteIOTransactionsManager::eLoading, uuid, nullptr);
  if (oUuid) *oUuid = uuid;
  if (FAILED(hr)) return hr;
  for (const auto& context : iContexts)
    if (SUCCEEDED(hr)) hr = manager.DeclareStream(uuid, context.get());
  if (SUCCEEDED(hr)) hr = manager.PrepareInCache(uuid);
  if (SUCCEEDED(hr)) iStep(uuid, 1);
  if (SUCCEEDED(hr)) hr = manager.CommunicateWithVault(uuid);
  if (SUCCEEDED(hr)) hr = manager.FlushToPersistentCache(uuid);
  else manager.AbortStreamMgtContext(uuid);
  iStep(uuid, 2);
  manager.EndStreamMgtContext(uuid);
  return FAILED(hr) ? hr : S_OK;
}

inline HRESULT LoadInOrder(const Contexts& iContexts, KOSUuid* oUuid = nullptr)
{
  return LoadInOrder(iContexts, [](const KOSUuid&, int) {}, oUuid);
}

}  // namespace kostest
