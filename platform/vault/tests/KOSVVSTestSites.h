#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "KOSVVSPLMAndVaultSiteManager.h"

namespace vvstest {

// Registers a vault site with its properties; its index.
inline int Register(const std::string& iName, const std::vector<std::pair<std::string, std::string>>& iProperties)
{
  auto* def = new KOSVVSVaultSiteDescriptorDefinition(KOSUnicodeString(iName));
  def->DeclareComponentImplementingVaultBehavior(KOSUnicodeString("TestComponent"));
  for (const auto& [k, v] : iProperties) def->DeclareProperty(KOSUnicodeString(k), KOSUnicodeString(v));
  int index = 0;
  EXPECT_EQ(KOSVVSPLMAndVaultSiteManager::RegisterVaultSiteDescriptorDefinition(def, index), S_OK);
  return index;
}

// iSize bytes that differ with iSeed and along the text.
inline std::string Contents(int iSeed, std::size_t iSize)
{
  std::string text(iSize, '\0');
  for (std::size_t i = 0; i < iSize; ++i) text[i] = static_cast<char>((i * 7 + i / 251 + iSeed * 13) & 255);
  return text;
}

}  // namespace vvstest
