// A process of its own on the stand-in vaults, driven line by line on its
// standard input: it registers sites, makes cache URLs, holds connections,
// deletes, transfers and sets site properties, and answers on its output.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "KOSVVSPLMAndVaultSiteManager.h"
#include "KOSVVSUrlAndStreamManager.h"
#include "KOSVvsCacheUtil.h"

namespace {

// A null schema leaves FVS.Schema undeclared, as for the plain vaults. The definition is deleted
// here unless the manager accepted it with S_OK; for a name already registered, the existing index
// is returned.
int Register(const std::string& iName, const std::string& iKey, const std::string& iValue, const char* iSchema)
{
  auto* def = new KOSVVSVaultSiteDescriptorDefinition(KOSUnicodeString(iName));
  def->DeclareComponentImplementingVaultBehavior(KOSUnicodeString("ProbeComponent"));
  if (iSchema) def->DeclareProperty(KOSUnicodeString("FVS.Schema"), KOSUnicodeString(iSchema));
  def->DeclareProperty(KOSUnicodeString(iKey), KOSUnicodeString(iValue));
  int index = 0;
  if (KOSVVSPLMAndVaultSiteManager::RegisterVaultSiteDescriptorDefinition(def, index) != S_OK) delete def;
  return index;
}

// Always eight digits, so S_OK prints as 00000000 and the driving test can compare whole lines.
// With the ending zero this takes 9 of the 16 characters.
std::string Hex(HRESULT iHr)
{
  char text[16];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(iHr));
  return text;
}

}  // namespace

// Reads one command per line until the input ends and answers each before reading the next. The
// site index and the held connection outlive a single command, so "cache" has to come before the
// commands that work on the cache site. Answers end with std::endl because the driving process
// waits for them and would hang on a line still in the buffer.
int main()
{
  int cacheSite = 0;
  KOSVVSURLConnection held;
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "cache") {  // cache <root> [AW|PW]
      // When the line has no second word the extraction fails without touching the string, so the
      // schema stays "AW".
      std::string root, schema = "AW";
      in >> root >> schema;
      cacheSite = Register("PowerIOCache", "FVS.SessionCacheHead", root, schema.c_str());
      std::cout << "site " << cacheSite << std::endl;
    } else if (command == "vault") {  // vault <protocol> <root>
      std::string protocol, root;
      in >> protocol >> root;
      std::cout << "site " << Register(protocol, "FVS.VaultRoot", root, nullptr) << std::endl;
    } else if (command == "urls") {  // urls <count> <name>
      int count = 0;
      std::string name;
      in >> count >> name;
      for (int i = 0; i < count; ++i) {
        KOSVVSUrl url;
        const HRESULT hr = KOSVVSUrlAndStreamManager::CreateUrlFromUrlPattern(
            cacheSite, KOSVVSUrl("vault", "", KOSUnicodeString(name)), url);
        // A failed URL takes up a line too and does not stop the loop, so the reader gets exactly
        // the requested number of lines before "end".
        std::cout << (SUCCEEDED(hr) ? url.ToUnicodeString().ConvertToUTF8() : "failed " + Hex(hr)) << "\n";
      }
      std::cout << "end" << std::endl;
    } else if (command == "open") {  // open <url>: holds it until "close"
      std::string text;
      // Takes the rest of the line rather than one word, so a URL with spaces stays whole.
      std::getline(in >> std::ws, text);
      std::cout << "open " << Hex(KOSVVSUrlAndStreamManager::OpenConnection(KOSVVSUrl(KOSUnicodeString(text)), held))
                << std::endl;
    } else if (command == "close") {
      // Assigning an empty connection lets go of the one held since "open".
      held = KOSVVSURLConnection();
      std::cout << "closed" << std::endl;
    } else if (command == "release") {
      std::string text;
      std::getline(in >> std::ws, text);
      std::cout << "release " << Hex(KOSVVSUrlAndStreamManager::ReleaseURL(KOSVVSUrl(KOSUnicodeString(text))))
                << std::endl;
    } else if (command == "download") {  // download <source> <target>
      std::string source, target;
      in >> source >> target;
      std::vector<KOSVVSTransfer> transfers{{KOSVVSUrl(KOSUnicodeString(source)), KOSVVSUrl(KOSUnicodeString(target))}};
      // The call's own result is not needed: with one transfer, its result and status tell
      // everything.
      KOSVVSUrlAndStreamManager::DownloadUrls(transfers);
      std::cout << "result " << Hex(transfers[0].result) << " " << transfers[0].status << std::endl;
    } else if (command == "setloop") {  // setloop <key>: sets 0, 1, 2, ... until killed
      std::string key;
      in >> key;
      // Answered before the loop starts, since nothing after it is ever reached and the driver has
      // to know when it may begin to watch.
      std::cout << "looping" << std::endl;
      // Each value is a number followed by 2000 filler characters, long enough for a kill to land
      // in the middle of a write and regular enough for the reader to notice a torn one.
      for (long i = 0;; ++i)
        KOSVVSPLMAndVaultSiteManager::SetVaultSiteProperty(cacheSite, KOSUnicodeString(key),
                                                           KOSUnicodeString("value " + std::to_string(i) +
                                                                            std::string(2000, 'x')));
    } else if (command == "set") {  // set <key> <value>
      // Both are single words, so a value ends at the first space.
      std::string key, value;
      in >> key >> value;
      std::cout << "set "
                << Hex(KOSVVSPLMAndVaultSiteManager::SetVaultSiteProperty(cacheSite, KOSUnicodeString(key),
                                                                          KOSUnicodeString(value)))
                << std::endl;
    } else {
      std::cout << "unknown " << command << std::endl;
    }
  }
  // Reached when the driver closes the input, the orderly way to end the process.
  return 0;
}
