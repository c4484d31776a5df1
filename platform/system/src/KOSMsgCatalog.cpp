/*
 * Looks up texts by catalog and key in "key=text" files, and puts parameters into message texts. A
 * lookup checks the catalog name, then takes the catalog from those already loaded, or has the
 * walker search for the file and parses it, all under one mutex. Loaded catalogs stay unchanged in
 * memory, so the text pointers handed out remain valid after the mutex is released. When no text
 * is found the caller's default is returned as it is, without parameter insertion.
 */
#include "KOSMsgCatalog.h"

#include "KOSPlxLogError.h"
#include "KOSSysRTVWalker.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// One catalog file: key -> text. Missing files load as empty catalogs, so
// they are looked for once too.
using CatalogTexts = std::unordered_map<std::string, KOSUnicodeString>;

void LogMalformed(const std::string& iPath, int iLine)
{
  KOSPlx::LogError(2, __FILE__, __LINE__, "MSGCATALOG",
                   [&] { return "malformed catalog line " + iPath + "(" + std::to_string(iLine) + ")"; });
}

// A catalog name becomes a file name: one plain component, and no pattern
// characters, since the walker matches shell patterns.
bool IsPlainName(const char* iName)
{
  if (!iName || !*iName) return false;
  if (std::strcmp(iName, ".") == 0 || std::strcmp(iName, "..") == 0) return false;
  for (const char* p = iName; *p; ++p)
    if (std::strchr("/\\*?[]", *p)) return false;
  return true;
}

bool IsKeyChar(char c)
{
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

std::string Trim(const std::string& iText)
{
  const std::size_t first = iText.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const std::size_t last = iText.find_last_not_of(" \t");
  return iText.substr(first, last - first + 1);
}

// Unknown escapes stay as written, backslash included: "a\qb" comes out unchanged. Two backslashes
// and an n give one backslash and an n, since the pair is consumed before the n is seen.
std::string Unescape(const std::string& iText)
{
  std::string out;
  out.reserve(iText.size());
  for (std::size_t i = 0; i < iText.size(); ++i) {
    if (iText[i] == '\\' && i + 1 < iText.size()) {
      const char next = iText[i + 1];
      if (next == 'n' || next == 't' || next == '\\') {
        out += next == 'n' ? '\n' : next == 't' ? '\t' : '\\';
        ++i;
        continue;
      }
    }
    out += iText[i];
  }
  return out;
}

// A bad line is logged and skipped, and the lines around it still count. Of two lines with the
// same key the last one wins.
CatalogTexts Load(const std::string& iPath)
{
  CatalogTexts texts;
  std::ifstream in(iPath);
  if (!in) return texts;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // Files with CRLF line ends leave a carriage return here, which Trim would not remove.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string trimmed = Trim(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    const std::size_t eq = trimmed.find('=');
    // A line without "=" gets an empty key, and so is refused below before eq + 1 is used.
    const std::string key = eq == std::string::npos ? std::string() : Trim(trimmed.substr(0, eq));
    bool good = !key.empty();
    for (char c : key) good = good && IsKeyChar(c);
    if (!good) {
      LogMalformed(iPath, number);
      continue;
    }
    // Trimmed before unescaping, so that a written \t or \n at either end of the text survives.
    texts.insert_or_assign(key, KOSUnicodeString(Unescape(Trim(trimmed.substr(eq + 1)))));
  }
  return texts;
}

// Catalogs by file name ("<name>.msgcat"), each loaded once under the mutex.
const CatalogTexts* Find(const char* iCatalog, const char* iExtension)
{
  if (!IsPlainName(iCatalog)) return nullptr;
  static std::mutex sMutex;
  // Left allocated until the process ends, so that lookups during static destruction still find
  // it.
  static auto* sCatalogs = new std::map<std::string, std::unique_ptr<const CatalogTexts>>;
  const std::string file = std::string(iCatalog) + iExtension;
  // Held through the load too, so that two threads asking for the same catalog don't both read it.
  std::lock_guard lock(sMutex);
  auto it = sCatalogs->find(file);
  if (it == sCatalogs->end()) {
    auto texts = std::make_unique<CatalogTexts>();
    KOSSysRTVWalker walker({"msgcatalog"}, file);
    std::string path;
    if (walker.Next(path)) *texts = Load(path);  // the first root that holds it
    it = sCatalogs->emplace(file, std::move(texts)).first;
  }
  return it->second.get();  // never freed or changed once loaded
}

const KOSUnicodeString* Lookup(const char* iCatalog, const char* iExtension, const char* iKey)
{
  if (!iKey) return nullptr;
  const CatalogTexts* texts = Find(iCatalog, iExtension);
  if (!texts) return nullptr;
  auto it = texts->find(iKey);
  return it == texts->end() ? nullptr : &it->second;
}

// Replaces each "{n}" (1 <= n <= parameter count) by parameter n, scanning
// the template once; inserted texts are not scanned.
KOSUnicodeString Insert(const KOSUnicodeString& iTemplate, const KOSListValKOSUnicodeString& iParameters)
{
  const std::u16string_view in = iTemplate.Units();
  if (iParameters.Size() == 0 || in.find(u'{') == std::u16string::npos) return iTemplate;
  std::u16string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == u'{') {
      std::size_t j = i + 1;
      long n = 0;
      while (j < in.size() && in[j] >= u'0' && in[j] <= u'9' && n <= iParameters.Size()) n = n * 10 + (in[j++] - u'0');
      // With three parameters "{2}" takes element 1, while "{0}", "{}" and "{4}" are copied as
      // they stand. For "{123}" the digits stop at 12, already above 3, so n cannot overflow.
      if (j > i + 1 && j < in.size() && in[j] == u'}' && n >= 1 && n <= iParameters.Size()) {
        out += iParameters[static_cast<int>(n - 1)].Units();
        i = j;
        continue;
      }
    }
    out += in[i];
  }
  return KOSUnicodeString(std::move(out));
}

}  // namespace

KOSUnicodeString KOSMsgCatalog::BuildMessage(const char* iCatalog, const char* iKey,
                                             const KOSListValKOSUnicodeString& iParameters,
                                             const KOSUnicodeString& iDefault)
{
  const KOSUnicodeString* text = Lookup(iCatalog, ".msgcat", iKey);
  return text ? Insert(*text, iParameters) : iDefault;
}

KOSUnicodeString KOSRscCatalog::BuildResource(const char* iCatalog, const char* iKey,
                                              const KOSUnicodeString& iDefault)
{
  const KOSUnicodeString* text = Lookup(iCatalog, ".rsccat", iKey);
  return text ? *text : iDefault;
}
