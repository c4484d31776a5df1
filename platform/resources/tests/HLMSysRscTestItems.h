#pragma once

#include <cstdio>
#include <string>

#include "HLMSysRsc.h"

// Bundles of one "generation": items "g\item<i>" whose content repeats a text
// naming the generation and the item, large enough that a finalize takes
// several writes. Check tells whether a bundle holds exactly one whole
// generation.
namespace rsctest {

inline std::string Hex(HRESULT iCode)
{
  char text[16];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(iCode));
  return text;
}

inline std::string Fill(int iGeneration, int iItem)
{
  const std::string unit = "gen" + std::to_string(iGeneration) + "/item" + std::to_string(iItem) + ";";
  std::string content;
  while (content.size() < 48 * 1024) content += unit;
  return content;
}

inline HRESULT WriteGeneration(const std::string& iBundle, int iMode, int iGeneration, int iItems)
{
  HLMSysRscBundle* bundle = nullptr;
  HRESULT hr = HLMSysRscBundleInitialize(KOSUnicodeString(iBundle), iMode, bundle);
  if (FAILED(hr)) return hr;
  // The generation itself, read first by Check.
  const std::string tag = std::to_string(iGeneration) + " " + std::to_string(iItems);
  for (int i = -1; i < iItems && SUCCEEDED(hr); ++i) {
    const std::string content = i < 0 ? tag : Fill(iGeneration, i);
    HLMSysRscBundleEntry* entry = nullptr;
    const KOSUnicodeString path(i < 0 ? std::string("g\\generation") : "g\\item" + std::to_string(i));
    hr = HLMSysRscBundleEntryOpen(bundle, path, static_cast<std::int64_t>(content.size()), 0, true, false, entry);
    if (SUCCEEDED(hr)) hr = HLMSysRscBundleEntryWrite(entry, content.data(), content.size());
    if (SUCCEEDED(hr)) hr = HLMSysRscBundleEntryClose(entry);
  }
  if (FAILED(hr)) {
    HLMSysRscBundleAbandon(bundle);
    return hr;
  }
  return HLMSysRscBundleFinalize(bundle);
}

// The whole content of item iName under iSearchPath: S_OK, or the first failure.
inline HRESULT ReadItem(HLMSysRscHandle* iHandle, const std::string& iSearchPath, const std::string& iName,
                        std::string& oContent)
{
  HLMSysRscItem* item = nullptr;
  HRESULT hr = HLMSysRscOpenEx(iHandle, KOSUnicodeString(iSearchPath), KOSUnicodeString(iName), item);
  if (FAILED(hr)) return hr;
  std::uint64_t size = 0;
  hr = HLMSysRscGetInfo(item, size);
  oContent.assign(size, '\0');
  // In pieces of odd sizes, so that reads that end inside the item are used.
  std::uint64_t done = 0, read = 0;
  while (SUCCEEDED(hr) && done < size) {
    hr = HLMSysRscRead(item, oContent.data() + done, 7777, read);
    if (SUCCEEDED(hr) && read == 0) hr = E_FAIL;
    done += read;
  }
  if (SUCCEEDED(hr)) hr = HLMSysRscRead(item, oContent.data(), 1, read);
  if (SUCCEEDED(hr) && read != 0) hr = E_FAIL;
  HLMSysRscClose(item);
  return hr;
}

// "gen <n>" when iBundle holds one whole generation n, else what is wrong.
inline std::string Check(const std::string& iBundle)
{
  std::string directory = iBundle.substr(0, iBundle.rfind('/'));
  std::string name = iBundle.substr(iBundle.rfind('/') + 1);
  HLMSysRscHandle* handle = nullptr;
  HRESULT hr = HLMSysRscInitializeEx(KOSUnicodeString(directory), KOSUnicodeString(name), handle);
  if (FAILED(hr)) return "open " + Hex(hr);
  std::string tag, answer;
  int generation = 0, items = 0;
  hr = ReadItem(handle, "g", "generation", tag);
  if (FAILED(hr) || std::sscanf(tag.c_str(), "%d %d", &generation, &items) != 2) answer = "no generation";
  for (int i = 0; answer.empty() && i < items; ++i) {
    std::string content;
    hr = ReadItem(handle, "g\\", "item" + std::to_string(i), content);
    if (FAILED(hr)) answer = "item " + std::to_string(i) + " " + Hex(hr);
    else if (content != Fill(generation, i)) answer = "item " + std::to_string(i) + " not of its generation";
  }
  HLMSysRscFinalizeEx(handle);
  return answer.empty() ? "gen " + std::to_string(generation) : answer;
}

}  // namespace rsctest
