#pragma once

// The downloader library's tests and probe (programs linked as a host is):
// the cache, vault sites of both kinds, stream bytes that every process
// derives from the name, and what a loaded stream reads.

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <sys/stat.h>

#include "KOSQvxAsserts.h"
#include "KOSQvxCacheServices.h"
#include "KOSQvxCioUrlUsageCtx.h"
#include "KOSQvxPowerIOAutoTransaction.h"
#include "KOSQvxPowerIOCachingBusinessLogic.h"
#include "KOSStreamsLoader.h"
#include "KOSTestLoading.h"
#include "KOSVVSPLMAndVaultSiteManager.h"

namespace asftest {

inline std::string Root() { return std::string(std::getenv("KOS_TEST_ROOT")); }

inline void UseCache(const std::string& iRoot)
{
  KOSQvxAssertsFlipFlop::SetNoAsserts();
  KOSUnicodeString cache(iRoot.c_str());
  KOSQvxCacheServices::ForceCachePath(cache);
}

// The vault site iSite (also the protocol of its URLs) with one property:
// "FVS.VaultRoot" (a directory, made here) or "FVS.VaultURL" (a server).
inline bool RegisterVault(const std::string& iSite, const std::string& iProperty, const std::string& iValue)
{
  if (iProperty == "FVS.VaultRoot") ::mkdir(iValue.c_str(), 0700);
  auto* def = new KOSVVSVaultSiteDescriptorDefinition(KOSUnicodeString(iSite));
  def->DeclareComponentImplementingVaultBehavior(KOSUnicodeString("TestComponent"));
  def->DeclareProperty(KOSUnicodeString(iProperty), KOSUnicodeString(iValue));
  int index = -1;
  return SUCCEEDED(KOSVVSPLMAndVaultSiteManager::RegisterVaultSiteDescriptorDefinition(def, index));
}

// The bytes of stream iName, the same in every process.
inline std::string Bytes(const std::string& iName)
{
  std::string bytes;
  std::size_t size = 100;
  for (char c : iName) size = (size * 31 + static_cast<unsigned char>(c)) % 9000;
  size += 100;
  while (bytes.size() < size) bytes += iName + ";";
  bytes.resize(size);
  return bytes;
}

inline KOSVVSUrl StreamUrl(const std::string& iSite, const std::string& iName)
{
  return KOSVVSUrl(KOSPlxKeyString(iSite.c_str()), KOSPlxKeyString("Store"), KOSUnicodeString("/" + iName));
}

inline std::string Md5(const std::string& iBytes)
{
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(iBytes.data(), iBytes.size(), digest, &length, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), length);
}

using kostest::ReadThroughConnection;

// The context's stream reads as the server gave it (by MD5).
inline bool SameAsServed(const KOSQvxCioUrlUsageCtx& iContext, const std::string& iName)
{
  const std::string read = ReadThroughConnection(iContext);
  return !read.empty() && Md5(read) == Md5(Bytes(iName));
}

inline bool InCache(const KOSQvxCioUrlUsageCtx& iContext)
{
  KOSQvxPowerIOAutoTransaction level(1);  // the engine answers inside a transaction only
  KOSVVSUrl cached;
  unsigned char underTransfer = 0;
  return KOSQvxPowerIOCachingBusinessLogic::Get().FindInCache(iContext.GetSDRefToOpen(), cached, underTransfer) == 0;
}

using Contexts = std::vector<KOSPlxSR<KOSQvxCioUrlUsageCtx>>;

inline KOSPlxList<KOSQvxCioUrlUsageCtx> List(const Contexts& iContexts)
{
  KOSPlxList<KOSQvxCioUrlUsageCtx> list;
  for (const auto& context : iContexts) list.Append(context.get());
  return list;
}

inline std::string ErrorOf(const KOSStreamsLoader::LoadingResult& iResult, const KOSQvxCioUrlUsageCtx* iContext)
{
  for (int i = 1; i <= iResult.errors.Size(); ++i)
    if (iResult.errors[i].urlCtx.get() == iContext) return iResult.errors[i].error.ConvertToUTF8();
  return std::string();
}

}  // namespace asftest
