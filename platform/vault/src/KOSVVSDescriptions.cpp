// Sizes of several streams in one call, and the description streams that
// point to a URL or to a file of this machine.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "KOSILockBytes2.h"
#include "KOSVVSUrlAndStreamManager.h"
#include "KOSVvsCacheUtil.h"

namespace {

// ERROR_FILE_NOT_FOUND, as the stand-in vaults answer ENOENT.
constexpr HRESULT kMissing = KOSMakeHR(0x80070002u);
// First line of a description stream. Parse also wants a line feed right after it, so a text going
// on with "12" is not taken for a description.
constexpr const char kMagic[] = "KOSVVS-DESCRIPTION 1";
constexpr std::uint32_t kMaxDescription = 64 * 1024;

// What a description says; each part is there when its line was.
struct Description {
  // Stays false for a stream that is not a description at all, which is no error.
  bool isDescription = false;
  bool hasUrl = false, hasPath = false, hasSize = false;
  KOSVVSUrl url;
  std::string path;
  long long size = -1;
};

// Reads iBytes whole (up to one byte past the limit, which damages it).
HRESULT ReadStream(KOSILockBytes2* iBytes, std::string& oText)
{
  oText.clear();
  HRESULT hr = iBytes->Open(0, 0, 0, 0);
  if (FAILED(hr)) return hr;
  char buffer[8192];
  for (;;) {
    std::uint32_t got = 0;
    hr = iBytes->ReadAt(oText.size(), buffer, sizeof buffer, &got);
    if (FAILED(hr) || got == 0) break;
    oText.append(buffer, got);
    // Stopping here is not a failure: Parse decides. A long ordinary stream points to nothing,
    // while a description over 65536 bytes is refused by its length.
    if (oText.size() > kMaxDescription) break;
  }
  iBytes->Close(0);
  return FAILED(hr) ? hr : S_OK;
}

// Reads "key=value" lines after the first one. With "path=/a" and "size=12", the lines start at 21
// and 29 and the text ends at 37. After an error oDescription may be partly filled, so callers
// look at the result first.
HRESULT Parse(const std::string& iText, Description& oDescription)
{
  oDescription = Description();
  const std::size_t magicLength = sizeof kMagic - 1;
  if (iText.compare(0, magicLength, kMagic) != 0 || iText.size() <= magicLength || iText[magicLength] != '\n')
    return S_OK;  // another stream: points to nothing
  oDescription.isDescription = true;
  // The closing line feed is also what makes the loop work: each search for a line's end is sure
  // to find one.
  if (iText.size() > kMaxDescription || iText.back() != '\n') return KOSVVS_E_BAD_DESCRIPTION;
  for (std::size_t at = magicLength + 1; at < iText.size();) {
    const std::size_t end = iText.find('\n', at);
    const std::string line = iText.substr(at, end - at);
    at = end + 1;
    const std::size_t equal = line.find('=');
    if (equal == std::string::npos) return KOSVVS_E_BAD_DESCRIPTION;
    // Cut at the first "=", so a URL value may itself contain "=".
    const std::string key = line.substr(0, equal), value = line.substr(equal + 1);
    // Each key is accepted once; a repeated key falls through to the last branch and is refused
    // like an unknown one.
    if (key == "url" && !oDescription.hasUrl) {
      if (FAILED(KOSVVSUrl::BuildFromString(KOSUnicodeString(value), oDescription.url))) return KOSVVS_E_BAD_DESCRIPTION;
      oDescription.hasUrl = true;
    } else if (key == "path" && !oDescription.hasPath) {
      if (value.empty() || value[0] != '/' || value.find('\0') != std::string::npos) return KOSVVS_E_BAD_DESCRIPTION;
      oDescription.path = value;
      oDescription.hasPath = true;
    } else if (key == "size" && !oDescription.hasSize) {
      // At most 18 digits, so the largest value, 999999999999999999, fits a long long and strtoll
      // cannot overflow.
      if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos || value.size() > 18)
        return KOSVVS_E_BAD_DESCRIPTION;
      oDescription.size = std::strtoll(value.c_str(), nullptr, 10);
      oDescription.hasSize = true;
    } else {
      return KOSVVS_E_BAD_DESCRIPTION;
    }
  }
  return S_OK;
}

HRESULT ReadDescription(KOSILockBytes2* iBytes, Description& oDescription)
{
  oDescription = Description();
  if (!iBytes) return E_INVALIDARG;
  std::string text;
  const HRESULT hr = ReadStream(iBytes, text);
  return FAILED(hr) ? hr : Parse(text, oDescription);
}

}  // namespace

HRESULT KOSVVSStreamSizes::GetStreamSizeByte(const KOSVVSUrl& iUrl, long long& oSizeInBytes, bool& oByteExact) const
{
  // A URL without an entry gives E_FAIL and leaves both outputs as they were.
  const auto it = _table.find(iUrl);
  if (it == _table.end()) return E_FAIL;
  oSizeInBytes = it->second.first;
  oByteExact = it->second.second;
  return S_OK;
}

void KOSVVSStreamSizes::SetStreamSizeByte(const KOSVVSUrl& iUrl, long long iSizeInBytes, bool iByteExact)
{
  _table[iUrl] = {iSizeInBytes, iByteExact};
}

namespace {
// Counts calls of the array form only; the call on a vector does not touch it.
std::atomic<int> gSizeOfStreamsCalls{0};
}  // namespace

int KOSVVSUrlAndStreamManager::GetSizeOfStreamsCallsForTest() { return gSizeOfStreamsCalls.load(); }

// Stores the sizes that were found and returns the first failure other than a missing stream. For
// results of 500 bytes, missing and access denied, only the first URL gets an entry and access
// denied is returned; a missing stream shows only by its absence from oSizes. Entries already in
// oSizes are not cleared.
HRESULT KOSVVSUrlAndStreamManager::GetSizeOfStreams(const KOSPlxArray<KOSVVSUrl>& iUrls, KOSVVSStreamSizes& oSizes,
                                                    KOSVVSTransaction*)
{
  gSizeOfStreamsCalls.fetch_add(1, std::memory_order_relaxed);
  // One call, so that the streams of a server are asked together.
  std::vector<KOSVVSUrl> urls;
  for (int i = 1; i <= iUrls.Size(); ++i) urls.push_back(iUrls[i]);
  std::vector<KOSVVSStreamSizes> sizes;
  // The overall result is not used because the loop below reads the result of each stream.
  GetSizeOfStreams(urls, sizes);
  HRESULT first = S_OK;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const HRESULT hr = sizes[i].GetResult();
    if (SUCCEEDED(hr))
      oSizes.SetStreamSizeByte(urls[i], static_cast<long long>(sizes[i].GetStreamSizeByte()), true);
    else if (hr != kMissing && SUCCEEDED(first))
      first = hr;
  }
  return first;
}

HRESULT KOSVVSFileDescriptionServices::GetPointedUrl(KOSILockBytes2* iBytes, KOSVVSUrl& oUrl, void*)
{
  oUrl = KOSVVSUrl();
  Description description;
  const HRESULT hr = ReadDescription(iBytes, description);
  if (FAILED(hr)) return hr;
  // S_FALSE covers both a stream that is no description and a description without a "url" line,
  // for instance one with only a path. oUrl is then a default URL.
  if (!description.hasUrl) return S_FALSE;
  oUrl = description.url;
  return S_OK;
}

HRESULT KOSVVSFileDescriptionServices::GetPointedData(KOSILockBytes2* iBytes, FileDescriptionData*& oData)
{
  oData = nullptr;
  Description description;
  const HRESULT hr = ReadDescription(iBytes, description);
  if (FAILED(hr)) return hr;
  if (!description.hasPath) return S_FALSE;
  // The size is -1 when the description has no "size" line. oData is non-null only with S_OK.
  oData = new FileDescriptionData(KOSUnicodeString(description.path), description.size);
  oData->AddRef();
  return S_OK;
}

// Decides by the URL: the connection counts as a cache connection when its URL can be mapped to an
// archive. The mapped names are thrown away, and the pointer returned is the one held here, with
// no reference added.
KOSVVSURLConnection* KOSVVSURLConnectionSharable::asCacheConnection() const
{
  if (!_pConnection || !_pConnection->IsSet()) return nullptr;
  KOSUnicodeString directory, name;
  KOSFVSArchiveEntryId entry;
  return SUCCEEDED(KOSVvsCacheUtil::FromUrlToAWInfos(_pConnection->GetUrl(), directory, name, entry)) ? _pConnection
                                                                                                        : nullptr;
}
