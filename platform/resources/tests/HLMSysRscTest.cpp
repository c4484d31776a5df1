// Resource bundles: items kept whole under opaque entry paths, damaged files
// refused, and a bundle replaced whole while other processes read it.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "HLMSysRsc.h"
#include "HLMSysRscTestItems.h"
#include "KOSTestChild.h"
#include "KOSTestTempDir.h"

namespace {

struct Item {
  std::string path;
  std::string content;
};

HRESULT Write(const std::string& iBundle, int iMode, const std::vector<Item>& iItems)
{
  HLMSysRscBundle* bundle = nullptr;
  HRESULT hr = HLMSysRscBundleInitialize(KOSUnicodeString(iBundle), iMode, bundle);
  if (FAILED(hr)) return hr;
  for (const Item& item : iItems) {
    HLMSysRscBundleEntry* entry = nullptr;
    hr = HLMSysRscBundleEntryOpen(bundle, KOSUnicodeString(item.path), -1, 0, true, false, entry);
    if (SUCCEEDED(hr)) hr = HLMSysRscBundleEntryWrite(entry, item.content.data(), item.content.size());
    if (SUCCEEDED(hr)) hr = HLMSysRscBundleEntryClose(entry);
    if (FAILED(hr)) {
      HLMSysRscBundleAbandon(bundle);
      return hr;
    }
  }
  return HLMSysRscBundleFinalize(bundle);
}

// The content of item iPath, or "<code>" when it cannot be read.
std::string Read(const std::string& iBundle, const std::string& iPath)
{
  HLMSysRscHandle* handle = nullptr;
  const std::string directory = iBundle.substr(0, iBundle.rfind('/'));
  HRESULT hr = HLMSysRscInitializeEx(KOSUnicodeString(directory),
                                     KOSUnicodeString(iBundle.substr(iBundle.rfind('/') + 1)), handle);
  if (FAILED(hr)) return "<" + rsctest::Hex(hr) + ">";
  std::string content;
  hr = rsctest::ReadItem(handle, "", iPath, content);
  EXPECT_EQ(HLMSysRscFinalizeEx(handle), S_OK);
  return FAILED(hr) ? "<" + rsctest::Hex(hr) + ">" : content;
}

std::string Code(HRESULT iCode) { return "<" + rsctest::Hex(iCode) + ">"; }

std::set<std::string> Names(const std::string& iDirectory)
{
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(iDirectory)) names.insert(entry.path().filename());
  return names;
}

TEST(HLMSysRsc, ItemsComeBackWholeUnderTheirExactPaths)
{
  kostest::TempDir dir;
  const std::string bundle = dir.File("icons.HLMRsc");
  std::string big(1 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
  // Paths are keys, never paths on disk: separators, dots and other
  // characters are kept as they are.
  const std::vector<Item> items = {{"a", "first"},
                                   {"ServerRsc\\MyApps\\MyAppsResouce\\abc#d#e", std::string("x\0y", 3)},
                                   {"../../outside", "dots"},
                                   {"/absolute/path", ""},
                                   {"A", "case"},
                                   {"\xC3\xA9t\xC3\xA9\\\xE4\xB8\xAD", big}};
  ASSERT_EQ(Write(bundle, 1, items), S_OK);
  for (const Item& item : items) EXPECT_EQ(Read(bundle, item.path), item.content) << item.path;
  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"icons.HLMRsc", "icons.HLMRsc.lock"}));

  // Mode 0 keeps what is there and replaces items of the same path.
  ASSERT_EQ(Write(bundle, 0, {{"a", "second"}, {"b", "new"}}), S_OK);
  EXPECT_EQ(Read(bundle, "a"), "second");
  EXPECT_EQ(Read(bundle, "b"), "new");
  EXPECT_EQ(Read(bundle, "../../outside"), "dots");

  // The reader joins the search path and the name with one backslash.
  HLMSysRscHandle* handle = nullptr;
  ASSERT_EQ(HLMSysRscInitializeEx(KOSUnicodeString(dir.path()), KOSUnicodeString("icons.HLMRsc"), handle), S_OK);
  std::string content;
  for (const char* search : {"ServerRsc\\MyApps\\MyAppsResouce", "ServerRsc\\MyApps\\MyAppsResouce\\"}) {
    EXPECT_EQ(rsctest::ReadItem(handle, search, "abc#d#e", content), S_OK) << search;
    EXPECT_EQ(content, std::string("x\0y", 3));
  }
  EXPECT_EQ(rsctest::ReadItem(handle, "ServerRsc", "abc#d#e", content), KOS_E_RSC_NOT_FOUND);
  EXPECT_EQ(HLMSysRscFinalizeEx(handle), S_OK);

  // Mode 1 empties the bundle.
  ASSERT_EQ(Write(bundle, 1, {}), S_OK);
  EXPECT_EQ(Read(bundle, "a"), Code(KOS_E_RSC_NOT_FOUND));
}

TEST(HLMSysRsc, RefusalsHaveTheirOwnCodes)
{
  kostest::TempDir dir;
  const std::string bundle = dir.File("b.HLMRsc");
  HLMSysRscBundle* writer = nullptr;
  EXPECT_EQ(HLMSysRscBundleInitialize(KOSUnicodeString(bundle), 2, writer), E_INVALIDARG);
  EXPECT_EQ(HLMSysRscBundleInitialize(KOSUnicodeString(""), 0, writer), E_INVALIDARG);
  EXPECT_EQ(Read(bundle, "a"), Code(E_NOT_FOUND));

  ASSERT_EQ(Write(bundle, 1, {{"a", "kept"}}), S_OK);
  ASSERT_EQ(HLMSysRscBundleInitialize(KOSUnicodeString(bundle), 0, writer), S_OK);
  HLMSysRscBundleEntry* entry = nullptr;
  EXPECT_EQ(HLMSysRscBundleEntryOpen(writer, KOSUnicodeString(""), -1, 0, true, false, entry), E_INVALIDARG);
  EXPECT_EQ(HLMSysRscBundleEntryOpen(writer, KOSUnicodeString("a"), -1, 0, true, true, entry), E_NOTIMPL);
  EXPECT_EQ(HLMSysRscBundleEntryOpen(writer, KOSUnicodeString("a"), -1, 0, false, false, entry),
            KOS_E_ALREADY_EXISTS);
  // A size announced and not met drops the item.
  ASSERT_EQ(HLMSysRscBundleEntryOpen(writer, KOSUnicodeString("short"), 5, 0, true, false, entry), S_OK);
  ASSERT_EQ(HLMSysRscBundleEntryWrite(entry, "four", 4), S_OK);
  EXPECT_EQ(HLMSysRscBundleEntryClose(entry), E_FAIL);
  // An entry left open at the end is dropped too.
  ASSERT_EQ(HLMSysRscBundleEntryOpen(writer, KOSUnicodeString("open"), -1, 0, true, false, entry), S_OK);
  ASSERT_EQ(HLMSysRscBundleEntryWrite(entry, "x", 1), S_OK);
  ASSERT_EQ(HLMSysRscBundleFinalize(writer), S_OK);
  EXPECT_EQ(Read(bundle, "a"), "kept");
  EXPECT_EQ(Read(bundle, "short"), Code(KOS_E_RSC_NOT_FOUND));
  EXPECT_EQ(Read(bundle, "open"), Code(KOS_E_RSC_NOT_FOUND));

  // A write given up leaves the file as it was.
  ASSERT_EQ(HLMSysRscBundleInitialize(KOSUnicodeString(bundle), 1, writer), S_OK);
  HLMSysRscBundleAbandon(writer);
  EXPECT_EQ(Read(bundle, "a"), "kept");
}

TEST(HLMSysRsc, DamagedFilesAreRefusedWithACode)
{
  kostest::TempDir dir;
  const std::string bundle = dir.File("good.HLMRsc");
  ASSERT_EQ(Write(bundle, 1, {{"one", "1"}, {"two\\2", "second item"}}), S_OK);
  const std::string good = kostest::ReadFile(bundle);
  const std::string damaged = dir.File("bad.HLMRsc");
  const auto open = [&](const std::string& iBytes) {
    EXPECT_TRUE(kostest::WriteFile(damaged, iBytes));
    HLMSysRscHandle* handle = nullptr;
    const HRESULT hr = HLMSysRscInitializeEx(KOSUnicodeString(dir.path()), KOSUnicodeString("bad.HLMRsc"), handle);
    if (SUCCEEDED(hr)) {
      // A flipped content byte still opens: every item reads within the file.
      std::string content;
      for (const char* name : {"one", "two\\2"}) rsctest::ReadItem(handle, "", name, content);
      EXPECT_EQ(HLMSysRscFinalizeEx(handle), S_OK);
    }
    return hr;
  };
  for (std::size_t cut = 0; cut < good.size(); ++cut)
    EXPECT_EQ(open(good.substr(0, cut)), KOS_E_BAD_RSC_BUNDLE) << "cut at " << cut;
  EXPECT_EQ(open(good + "x"), KOS_E_BAD_RSC_BUNDLE);
  for (std::size_t at = 0; at < good.size(); ++at) {
    std::string bytes = good;
    bytes[at] = static_cast<char>(bytes[at] ^ 0xFF);
    const HRESULT hr = open(bytes);
    EXPECT_TRUE(hr == S_OK || hr == KOS_E_BAD_RSC_BUNDLE) << "flip at " << at << ": " << rsctest::Hex(hr);
  }
  // A writer keeping the items of a damaged file refuses it and leaves it.
  ASSERT_TRUE(kostest::WriteFile(damaged, good.substr(0, good.size() - 1)));
  HLMSysRscBundle* writer = nullptr;
  EXPECT_EQ(HLMSysRscBundleInitialize(KOSUnicodeString(damaged), 0, writer), KOS_E_BAD_RSC_BUNDLE);
  EXPECT_EQ(kostest::ReadFile(damaged), good.substr(0, good.size() - 1));
}

TEST(HLMSysRsc, AnOpenReaderKeepsTheBundleItOpened)
{
  kostest::TempDir dir;
  const std::string bundle = dir.File("icons.HLMRsc");
  ASSERT_EQ(rsctest::WriteGeneration(bundle, 1, 1, 3), S_OK);
  HLMSysRscHandle* handle = nullptr;
  ASSERT_EQ(HLMSysRscInitializeEx(KOSUnicodeString(dir.path()), KOSUnicodeString("icons.HLMRsc"), handle), S_OK);
  ASSERT_EQ(rsctest::WriteGeneration(bundle, 1, 2, 3), S_OK);
  std::string content;
  ASSERT_EQ(rsctest::ReadItem(handle, "g", "item2", content), S_OK);
  EXPECT_EQ(content, rsctest::Fill(1, 2));
  EXPECT_EQ(HLMSysRscFinalizeEx(handle), S_OK);
  EXPECT_EQ(rsctest::Check(bundle), "gen 2");
}

// A writer process rewrites the bundle without pause; reader processes and
// this one only ever see whole generations, in order; a SIGKILL in the middle
// of a write leaves the last finished generation readable.
TEST(HLMSysRsc, ReadersInOtherProcessesSeeOnlyWholeBundles)
{
  kostest::TempDir dir;
  const std::string bundle = dir.File("icons.HLMRsc");
  ASSERT_EQ(rsctest::WriteGeneration(bundle, 1, 0, 8), S_OK);
  const std::string probe = kostest::ProgramBeside("kos_rsc_probe");
  kostest::Child writer(probe, {});
  kostest::Child reader1(probe, {}), reader2(probe, {});
  ASSERT_TRUE(writer.Started() && reader1.Started() && reader2.Started());
  ASSERT_TRUE(writer.Write("loop " + bundle + " 8"));

  // Each reader's generations never go back; none is past the last one
  // finished, which the kill leaves in place.
  int last[3] = {0, 0, 0}, highest = 0;
  const auto seen = [&](int iReader, const std::string& iAnswer) {
    ASSERT_EQ(iAnswer.rfind("gen ", 0), 0u) << iAnswer;
    const int generation = std::stoi(iAnswer.substr(4));
    EXPECT_GE(generation, last[iReader]);
    last[iReader] = generation;
    highest = std::max(highest, generation);
  };
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(reader1.Write("read " + bundle) && reader2.Write("read " + bundle));
    seen(0, rsctest::Check(bundle));
    const std::string one = reader1.Reply(), two = reader2.Reply();
    ASSERT_FALSE(one.empty() || two.empty());
    seen(1, one.substr(2));
    seen(2, two.substr(2));
  }
  ASSERT_TRUE(writer.WaitEvent("gen 5", 120000));
  ASSERT_TRUE(writer.Kill(SIGKILL));
  const std::string after = rsctest::Check(bundle);
  seen(0, after);
  EXPECT_GE(last[0], highest);
  EXPECT_EQ(reader1.Command("read " + bundle), "= " + after);
}

// The writers' lock: a second process's writer waits for the first and keeps
// its item.
TEST(HLMSysRsc, WritersInTwoProcessesKeepEachOthersItems)
{
  kostest::TempDir dir;
  const std::string bundle = dir.File("icons.HLMRsc");
  const std::string probe = kostest::ProgramBeside("kos_rsc_probe");
  kostest::Child first(probe, {}), second(probe, {});
  ASSERT_EQ(first.Command("hold " + bundle + " a one"), "= held 00000000");
  ASSERT_TRUE(second.Write("hold " + bundle + " b two"));
  EXPECT_EQ(first.Command("finish"), "= 00000000");
  EXPECT_EQ(second.Reply(), "= held 00000000");
  EXPECT_EQ(second.Command("finish"), "= 00000000");
  EXPECT_EQ(Read(bundle, "a"), "one");
  EXPECT_EQ(Read(bundle, "b"), "two");
}

}  // namespace
