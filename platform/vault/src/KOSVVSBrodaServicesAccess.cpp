/*
 * Brings a path to one canonical spelling by its text alone, without asking the file system.
 * GetBrodaCanonicalUrl uses Normalise unless a replacement function has been set, in which case
 * that function decides alone.
 */
#include "KOSVVSBrodaServicesAccess.h"

#include <atomic>
#include <vector>

namespace {

std::atomic<KOSVVSBrodaServicesAccess::Canonicalizer> sCanonicalizer{nullptr};

// Splits at "/", skips empty and "." parts, and lets ".." remove the part before it:
// "/a/./b//../c/" becomes "/a/c". A ".." with nothing left to remove fails, as does a relative
// path that cancels out, such as "a/.."; "/" stays "/". On failure oCanonical is unchanged.
HRESULT Normalise(const KOSUnicodeString& iPath, KOSUnicodeString& oCanonical)
{
  const std::u16string_view units = iPath.Units();
  if (units.empty()) return E_FAIL;
  std::vector<std::u16string> parts;
  std::size_t start = 0;
  while (start <= units.size()) {
    std::size_t slash = units.find(u'/', start);
    if (slash == std::u16string::npos) slash = units.size();
    std::u16string part(units.substr(start, slash - start));
    if (part == u"..") {
      if (parts.empty()) return E_FAIL;
      parts.pop_back();
    } else if (!part.empty() && part != u".") {
      parts.push_back(std::move(part));
    }
    start = slash + 1;
  }
  std::u16string out = units.front() == u'/' ? u"/" : u"";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += u'/';
    out += parts[i];
  }
  if (out.empty()) return E_FAIL;
  oCanonical = KOSUnicodeString(std::move(out));
  return S_OK;
}

}  // namespace

HRESULT KOSVVSBrodaServicesAccess::GetBrodaCanonicalUrl(const KOSUnicodeString& iPath, KOSUnicodeString& oCanonical)
{
  if (Canonicalizer replacement = sCanonicalizer.load(std::memory_order_acquire))
    return replacement(iPath, oCanonical);
  return Normalise(iPath, oCanonical);
}

// Returns the function that was set before, so that a test can put it back; null brings back
// Normalise.
KOSVVSBrodaServicesAccess::Canonicalizer KOSVVSBrodaServicesAccess::SetCanonicalizerForTests(
    Canonicalizer iCanonicalizer)
{
  return sCanonicalizer.exchange(iCanonicalizer, std::memory_order_acq_rel);
}
