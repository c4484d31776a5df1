// A process on the single-process engine, driven line by line:
//   open <dir>          sites on <dir> ("PW" cache on <dir>/cache, vault on
//                       <dir>/vault), the engine on <dir>, then its start-up
//                       checks: "open <integrity> <coherency>" (hex codes)
//   add <name> <bytes>  a vault stream downloaded into a new cache URL and
//                       committed: "add <hex> <cache URL>"
//   flush               "flush <hex>"
//   find <name>         "find <hex> <under transfer> <cache URL or ->"
//   close               destroys the engine: "closed"
// Run it with "QVX_FORCE_PW" set.
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "KOSFile.h"
#include "KOSQvsXmlTraces.h"
#include "KOSQvxPowerIOCache.h"
#include "KOSVVSPLMAndVaultSiteManager.h"
#include "KOSVVSUrlAndStreamManager.h"

namespace {

std::string Hex(HRESULT iCode)
{
  char text[16];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(iCode));
  return text;
}

int Register(const std::string& iName, const std::vector<std::pair<std::string, std::string>>& iProperties)
{
  auto* def = new KOSVVSVaultSiteDescriptorDefinition(KOSUnicodeString(iName));
  def->DeclareComponentImplementingVaultBehavior(KOSUnicodeString("TestComponent"));
  for (const auto& [k, v] : iProperties) def->DeclareProperty(KOSUnicodeString(k), KOSUnicodeString(v));
  int index = 0;
  if (FAILED(KOSVVSPLMAndVaultSiteManager::RegisterVaultSiteDescriptorDefinition(def, index))) delete def;
  return index;
}

KOSQvxResourceReference Ref(const std::string& iName)
{
  return KOSQvxResourceReference(KOSVVSUrl("vault", "k", KOSUnicodeString("/" + iName)), 0, KOSUnicodeString("LT"));
}

}  // namespace

int main()
{
  // XML traces when the environment asks for them (NUX_XML_TRACE).
  KOSQvsXmlTraces::StartTrace();
  std::unique_ptr<KOSQvxPowerIOCache> engine;
  std::string vaultRoot;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "open") {
      std::string dir;
      in >> dir;
      const std::string root = dir + "/cache";
      vaultRoot = dir + "/vault";
      ::mkdir(root.c_str(), 0700);
      KOSMakeDirectoryTree(vaultRoot + "/@k");
      const int site = Register("PowerIOCache", {{"FVS.SessionCacheHead", root}, {"FVS.Schema", "PW"}});
      Register("vault", {{"FVS.VaultRoot", vaultRoot}});
      engine = std::make_unique<KOSQvxPowerIOCache>(KOSUnicodeString("PowerIOCache"), site, site, 8,
                                                    KOSUnicodeString(dir));
      const HRESULT integrity = engine->CheckCacheIntegrity(0);
      const HRESULT coherency = engine->CheckCacheCoherency(0);
      std::cout << "open " << Hex(integrity) << " " << Hex(coherency) << std::endl;
    } else if (command == "add" && engine) {
      std::string name;
      std::size_t bytes = 0;
      in >> name >> bytes;
      std::FILE* f = std::fopen((vaultRoot + "/@k/" + name).c_str(), "wb");
      if (f) {
        const std::string content(bytes, 'v');
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
      }
      KOSVVSUrl url;
      HRESULT hr = engine->CreateUrlIntoCache(Ref(name), url, 0);
      if (hr == S_OK) {
        std::vector<KOSVVSTransfer> transfers{{Ref(name).GetVVSUrl(), url}};
        hr = KOSVVSUrlAndStreamManager::DownloadUrls(transfers);
      }
      if (hr == S_OK) hr = engine->CommitUrlEntryAndLock(Ref(name), url, KOSPlxArray<KOSUuid>());
      std::cout << "add " << Hex(hr) << " " << url.ToUnicodeString().ConvertToUTF8() << std::endl;
    } else if (command == "flush" && engine) {
      std::cout << "flush " << Hex(engine->FlushCache(1)) << std::endl;
    } else if (command == "find" && engine) {
      std::string name;
      in >> name;
      KOSVVSUrl url;
      unsigned char underTransfer = 0;
      const HRESULT hr = engine->FindUrl(Ref(name), url, underTransfer);
      std::cout << "find " << Hex(hr) << " " << int(underTransfer) << " "
                << (url.IsSet() ? url.ToUnicodeString().ConvertToUTF8() : std::string("-")) << std::endl;
    } else if (command == "close") {
      engine.reset();
      std::cout << "closed" << std::endl;
    } else {
      std::cout << "unknown " << line << std::endl;
    }
  }
  engine.reset();
  KOSQvsXmlTraces::StopTrace();
  return 0;
}
