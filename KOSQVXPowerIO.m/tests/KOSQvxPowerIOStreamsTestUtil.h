#pragma once

// Streams for the single-process engine's tests: a "PW" cache site and a
// vault on a temporary directory, and streams downloaded into cache files.
// The process must run with "QVX_FORCE_PW" set (the long URL form follows it).

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

#include "KOSQvxCioUtils.h"
#include "KOSQvxPowerIOUtilsPrivate.h"
#include "KOSQvxResourceReference.h"
#include "KOSTestTempDir.h"
#include "KOSVVSPLMAndVaultSiteManager.h"
#include "KOSVVSUrlAndStreamManager.h"

namespace kostest {

inline int RegisterSite(const std::string& iName, const std::vector<std::pair<std::string, std::string>>& iProperties)
{
  auto* def = new KOSVVSVaultSiteDescriptorDefinition(KOSUnicodeString(iName));
  def->DeclareComponentImplementingVaultBehavior(KOSUnicodeString("TestComponent"));
  for (const auto& [k, v] : iProperties) def->DeclareProperty(KOSUnicodeString(k), KOSUnicodeString(v));
  int index = 0;
  if (FAILED(KOSVVSPLMAndVaultSiteManager::RegisterVaultSiteDescriptorDefinition(def, index))) delete def;
  return index;
}

// One stream of the vault with its cache URL in both forms.
struct PwStream {
  KOSQvxResourceReference ref;
  KOSQvxStreamId id;
  KOSVVSUrl url;               // the cache URL (long form)
  KOSUnicodeString shortForm;  // what the index keeps
};

// A cache site "PowerIOCache" ("PW") on <dir>/cache and a vault "vault" on
// <dir>/vault, registered for the object's life.
class PwSites {
 public:
  explicit PwSites(const std::string& iDir) : root(iDir + "/cache"), vaultRoot(iDir + "/vault")
  {
    ::mkdir(root.c_str(), 0700);
    ::mkdir(vaultRoot.c_str(), 0700);
    ::mkdir((vaultRoot + "/@k").c_str(), 0700);
    site = RegisterSite("PowerIOCache", {{"FVS.SessionCacheHead", root}, {"FVS.Schema", "PW"}});
    vault = RegisterSite("vault", {{"FVS.VaultRoot", vaultRoot}});
  }
  ~PwSites()
  {
    KOSVVSPLMAndVaultSiteManager::UnregisterVaultSiteDescriptor(vault);
    KOSVVSPLMAndVaultSiteManager::UnregisterVaultSiteDescriptor(site);
  }
  PwSites(const PwSites&) = delete;
  PwSites& operator=(const PwSites&) = delete;

  // The reference of vault stream iName (not created).
  static KOSQvxResourceReference Ref(const std::string& iName)
  {
    return KOSQvxResourceReference(KOSVVSUrl("vault", "k", KOSUnicodeString("/" + iName)), 0,
                                   KOSUnicodeString("LT"));
  }
  // A new cache URL for stream iName; with iBytes >= 0 a vault stream of that
  // many bytes is downloaded into it.
  PwStream New(const std::string& iName, long iBytes = 1024) const
  {
    PwStream s;
    s.ref = Ref(iName);
    KOSVVSUrl pattern;
    EXPECT_EQ(S_OK, KOSQvxCioUtils::CreateURLPatternAndStreamId(s.ref, pattern, &s.id));
    EXPECT_EQ(S_OK, KOSVVSUrlAndStreamManager::CreateUrlFromUrlPattern(site, pattern, s.url));
    KOSQvxPowerIOUtilsPrivate::FromPWUrlToUrlIndex(s.url.ToUnicodeString(), s.shortForm);
    if (iBytes >= 0) Fill(s, iBytes);
    return s;
  }
  void Fill(const PwStream& iStream, long iBytes) const
  {
    const std::string name = iStream.ref.GetVVSUrl().GetPath().ConvertToUTF8();
    EXPECT_TRUE(WriteFile(vaultRoot + "/@k" + name, std::string(static_cast<std::size_t>(iBytes), 'x')));
    std::vector<KOSVVSTransfer> transfers{{iStream.ref.GetVVSUrl(), iStream.url}};
    EXPECT_EQ(S_OK, KOSVVSUrlAndStreamManager::DownloadUrls(transfers));
  }
  static bool Exists(const PwStream& iStream) { return KOSVVSUrlAndStreamManager::QueryUrl(iStream.url) == S_OK; }
  static void Remove(const PwStream& iStream) { EXPECT_EQ(S_OK, KOSVVSUrlAndStreamManager::ReleaseURL(iStream.url)); }
  // The path of the stream's cache file (found under the root by name).
  std::string PathOf(const PwStream& iStream) const
  {
    const std::string text = iStream.url.GetPath().ConvertToUTF8();
    return Find(root, text.substr(text.rfind('/') + 1));
  }

  std::string root, vaultRoot;
  int site = 0, vault = 0;

 private:
  static std::string Find(const std::string& iDir, const std::string& iName)
  {
    std::string found;
    if (DIR* dir = ::opendir(iDir.c_str())) {
      while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = iDir + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
          if (found.empty()) found = Find(path, iName);
        } else if (name.size() >= iName.size() && name.compare(name.size() - iName.size(), iName.size(), iName) == 0) {
          found = path;
        }
      }
      ::closedir(dir);
    }
    return found;
  }
};

}  // namespace kostest
