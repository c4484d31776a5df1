#pragma once

// Saves through the transactions manager, for the saving tests and the cache
// probe's "save" and "local-save" commands: new streams (saving contexts
// without a vault URL, to be saved as vault stream i of set a) get cache
// files, the caller's bytes are written through their connections, and the
// transaction uploads (or, for a local save, only applies the URL updates)
// and commits them.

#include <cstdint>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "KOSTestLoading.h"

namespace kostest {

// The bytes of saved stream (iSet, iIndex) at save number iSalt; their size
// grows with the index.
inline std::string SavedBytes(int iSet, int iIndex, unsigned iSalt, std::size_t iMinimum = 100)
{
  const std::string unit = "saved " + std::to_string(iSet) + " " + std::to_string(iIndex) + " " +
                           std::to_string(iSalt) + ";";
  std::string bytes;
  const std::size_t size = iMinimum + static_cast<std::size_t>(iIndex % 89) * 41 + iSalt % 13;
  while (bytes.size() < size) bytes += unit;
  bytes.resize(size);
  return bytes;
}

inline std::string Md5Hex(const std::string& iBytes)
{
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(iBytes.data(), iBytes.size(), digest, &length, EVP_md5(), nullptr);
  static const char* const kHex = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

using SavingContexts = std::vector<KOSPlxSR<KOSQvxCioUrlUsageSavingCtx>>;

// New streams to be saved as vault streams iFirst..iLast of iSet (WS 1,
// late type "LT", the references that VaultRef names).
inline SavingContexts NewSavingContexts(int iSet, int iFirst, int iLast, const char* iSite = "VAULT")
{
  SavingContexts contexts;
  for (int i = iFirst; i <= iLast; ++i) {
    KOSPlxSR<KOSQvxCioUrlUsageSavingCtx> context(new KOSQvxCioUrlUsageSavingCtx(KOSVVSUrl(), 1, KOSUnicodeString("LT")));
    context->SetUrlToUpdate(VaultUrl(iSet, i, iSite), 1);
    contexts.push_back(context);
  }
  return contexts;
}

// One save in the generator's order: new transaction of iKind, each context
// declared, prepared, the bytes iBytes(i) written through context i's
// connection, exchanged, then committed (or aborted at the first failure),
// always ended. iStep(uuid, n) runs after the bytes were written (n 1) and
// before the end (n 2). The first failure, else S_OK.
template <class Bytes, class Hook>
HRESULT SaveInOrder(KOSQvxCuteIOTransactionsManager::eContextType iKind, const SavingContexts& iContexts,
                    Bytes&& iBytes, Hook&& iStep, KOSUuid* oUuid = nullptr)
{
  KOSQvxCuteIOTransactionsManager& manager = KOSQvxCuteIOTransactionsManager::GetInstance();
  KOSUuid uuid;
  HRESULT hr = manager.NewStreamMgtContext(iKind, uuid, nullptr);
  if (oUuid) *oUuid = uuid;
  if (FAILED(hr)) return hr;
  for (const auto& context : iContexts)
    if (SUCCEEDED(hr)) hr = manager.DeclareStream(uuid, context.get());
  if (SUCCEEDED(hr)) hr = manager.PrepareInCache(uuid);
  for (std::size_t i = 0; i < iContexts.size() && SUCCEEDED(hr); ++i)
    if (!WriteThroughConnection(*iContexts[i], iBytes(i))) hr = E_FAIL;
  if (SUCCEEDED(hr)) iStep(uuid, 1);
  if (SUCCEEDED(hr)) hr = manager.CommunicateWithVault(uuid);
  if (SUCCEEDED(hr)) hr = manager.FlushToPersistentCache(uuid);
  else manager.AbortStreamMgtContext(uuid);
  iStep(uuid, 2);
  manager.EndStreamMgtContext(uuid);
  return FAILED(hr) ? hr : S_OK;
}

template <class Bytes>
HRESULT SaveInOrder(KOSQvxCuteIOTransactionsManager::eContextType iKind, const SavingContexts& iContexts,
                    Bytes&& iBytes, KOSUuid* oUuid = nullptr)
{
  return SaveInOrder(iKind, iContexts, iBytes, [](const KOSUuid&, int) {}, oUuid);
}

// The bytes of the vault's stream (iSet, iIndex) at iRoot; empty when absent.
inline std::string ReadVaultStream(const std::string& iRoot, int iSet, int iIndex)
{
  const std::string path = iRoot + "/@Store/" + std::to_string(iSet) + "/s" + std::to_string(iIndex);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  std::string bytes;
  char buffer[65536];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return bytes;
}

}  // namespace kostest
