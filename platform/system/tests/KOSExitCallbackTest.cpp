#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>
#include <vector>

#include "KOSTestProbe.h"

namespace {

std::vector<std::string> gRecorded;
void Record(const char* iWhat) { gRecorded.emplace_back(iWhat); }

const std::vector<std::string> kOrder = {"second priority 1", "first priority 1", "priority 3", "global destroyed"};

TEST(KOSExitCallback, UnloadRunsEachOnceInOrderBeforeTheGlobals)
{
  const std::string path = kostest::ProgramBeside("libkos_platform_testlib.so");
  void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  auto registerAll = reinterpret_cast<void (*)(void (*)(const char*))>(::dlsym(lib, "KOSTestLibRegisterExitCallbacks"));
  ASSERT_NE(registerAll, nullptr);
  gRecorded.clear();
  registerAll(Record);
  EXPECT_TRUE(gRecorded.empty());
  ASSERT_EQ(::dlclose(lib), 0);
  EXPECT_EQ(gRecorded, kOrder);
}

TEST(KOSExitCallback, ExitOfAChildRunsThemInTheSameOrder)
{
  const auto r = kostest::RunProbe(kostest::ProgramBeside("kos_platform_probe"), {"exit"});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  std::string expected;
  for (const auto& line : kOrder) expected += line + "\n";
  EXPECT_EQ(r.out, expected);
}

}  // namespace
