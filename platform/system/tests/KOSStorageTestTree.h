#pragma once

// Test helpers: a storage tree as a model (path -> stream bytes, or nullopt
// for a storage), written into a KOSStorage and dumped from one as text, so
// that a test and a child process can compare what they see.

#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "KOSStorage.h"

namespace kosstgtest {

// Paths join names with "/" (test names hold none); parents come first.
using Model = std::map<std::string, std::optional<std::string>>;

inline std::string Hash(const std::string& iBytes)
{
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : iBytes) h = (h ^ c) * 1099511628211ull;
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

inline std::string Line(const std::string& iPath, int iType, const std::string& iBytes)
{
  return iPath + "\t" + std::to_string(iType) + "\t" + std::to_string(iBytes.size()) + "\t" + Hash(iBytes) + "\n";
}

// The dump that DumpStorage gives of a storage holding iModel.
inline std::string Dump(const Model& iModel)
{
  std::map<std::u16string, std::string> ordered;  // storages order names by UTF-16 units
  for (const auto& [path, bytes] : iModel) {
    std::u16string key;
    std::size_t start = 0;
    for (;;) {
      const std::size_t slash = path.find('/', start);
      key += KOSUnicodeString(path.substr(start, slash - start)).Units();
      if (slash == std::string::npos) break;
      key += u'\x01';  // sorts a parent's children right after it
      start = slash + 1;
    }
    ordered[key] = Line(path, bytes ? KOSStgTypeStream : KOSStgTypeStorage, bytes.value_or(""));
  }
  std::string out;
  for (const auto& [key, line] : ordered) out += line;
  return out;
}

inline HRESULT ReadAll(KOSStream* iStream, std::string& oBytes)
{
  KOSStreamStat stat;
  HRESULT hr = iStream->Stat(stat);
  if (FAILED(hr)) return hr;
  oBytes.assign(static_cast<std::size_t>(stat.size), '\0');
  std::uint32_t got = 0;
  hr = iStream->Read(oBytes.data(), static_cast<std::uint32_t>(oBytes.size()), &got);
  if (SUCCEEDED(hr) && got != oBytes.size()) hr = E_FAIL;
  return hr;
}

// Every element under iStorage, depth first in enumeration order.
inline HRESULT DumpStorage(KOSStorage* iStorage, const std::string& iPrefix, std::string& oOut)
{
  KOSUnicodeString name;
  int type = 0;
  HRESULT hr;
  for (bool first = true; (hr = iStorage->EnumElements(first, name, type)) == S_OK; first = false) {
    const std::string path = iPrefix + name.ConvertToUTF8();
    if (type == KOSStgTypeStorage) {
      KOSStorage* child = nullptr;
      hr = iStorage->OpenStorage(name, KOSStorage::kRead, child);
      if (FAILED(hr)) return hr;
      oOut += Line(path, type, "");
      hr = DumpStorage(child, path + "/", oOut);
      child->Close(0);
    } else {
      KOSStream* stream = nullptr;
      hr = iStorage->OpenStream(name, KOSStorage::kRead, stream);
      if (FAILED(hr)) return hr;
      std::string bytes;
      hr = ReadAll(stream, bytes);
      stream->Close();
      oOut += Line(path, type, bytes);
    }
    if (FAILED(hr)) return hr;
  }
  return FAILED(hr) ? hr : S_OK;
}

// Opens iPath read-only and dumps it.
inline HRESULT DumpFile(const std::string& iPath, std::string& oOut)
{
  KOSStorage* root = nullptr;
  HRESULT hr = KOSStorage::OpenRootStg(iPath, KOSStorage::kRead, root, 0);
  if (FAILED(hr)) return hr;
  hr = DumpStorage(root, "", oOut);
  root->Close(0);
  return hr;
}

// Creates every element of iModel under iRoot (streams written whole).
inline HRESULT WriteModel(KOSStorage* iRoot, const Model& iModel)
{
  for (const auto& [path, bytes] : iModel) {
    KOSStorage* at = iRoot;
    std::size_t start = 0;
    HRESULT hr = S_OK;
    for (std::size_t slash; (slash = path.find('/', start)) != std::string::npos && SUCCEEDED(hr);
         start = slash + 1) {
      KOSStorage* next = nullptr;
      hr = at->OpenStorage(path.substr(start, slash - start), KOSStorage::kReadWrite, next);
      if (at != iRoot) at->Close(0);
      at = next;
    }
    if (SUCCEEDED(hr)) {
      const std::string leaf = path.substr(start);
      if (bytes) {
        KOSStream* stream = nullptr;
        hr = at->CreateStream(leaf, stream);
        if (SUCCEEDED(hr)) {
          std::uint32_t written = 0;
          hr = stream->Write(bytes->data(), static_cast<std::uint32_t>(bytes->size()), &written);
          stream->Close();
        }
      } else {
        KOSStorage* storage = nullptr;
        hr = at->OpenStorage(leaf, KOSStorage::kReadWrite, storage);
        if (SUCCEEDED(hr)) storage->Close(0);
      }
    }
    if (at && at != iRoot) at->Close(0);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// The state that the crash tests' writer commits as its n-th: a "state"
// stream with n, streams of changing sizes (nested, some only every other
// state) and a "constant" stream written once and carried from file to file.
inline Model CrashState(int iN)
{
  auto pattern = [](int iSeed, std::size_t iSize) {
    std::string bytes(iSize, '\0');
    for (std::size_t j = 0; j < iSize; ++j) bytes[j] = static_cast<char>((iSeed * 131 + j * 7) & 0xFF);
    return bytes;
  };
  Model model;
  model["constant"] = pattern(-1, 100000);
  model["state"] = std::to_string(iN);
  model["a"] = std::nullopt;
  model["a/x"] = pattern(iN, static_cast<std::size_t>(iN) * 37 % 5000);
  model["a/b"] = std::nullopt;
  model["a/b/big"] = pattern(iN + 1, static_cast<std::size_t>(iN % 3) * 300000);
  if (iN % 2) {
    model["\xc3\xa9t\xc3\xa9"] = std::nullopt;
    model["\xc3\xa9t\xc3\xa9/s"] = pattern(iN + 2, static_cast<std::size_t>(iN) % 1000);
  }
  return model;
}

}  // namespace kosstgtest
