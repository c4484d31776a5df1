/*
 * Checks when and in which order registered exit callbacks run, once by unloading a library inside
 * this process and twice by letting a child exit. In both settings the callbacks come before the
 * destruction of the library's or program's global object.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>
#include <vector>

#include "KOSTestProbe.h"

namespace {

std::vector<std::string> gRecorded;
void Record(const char* iWhat) { gRecorded.emplace_back(iWhat); }

// By these labels priority 1 goes before priority 3, and within priority 1 the callback labelled
// second goes first.
const std::vector<std::string> kOrder = {"second priority 1", "first priority 1", "priority 3", "global destroyed"};

TEST(KOSExitCallback, UnloadRunsEachOnceInOrderBeforeTheGlobals)
{
  const std::string path = kostest::ProgramBeside("libkos_platform_testlib.so");
  // This must be the only handle on the library, or the dlclose below would merely lower its count
  // and run nothing.
  void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  auto registerAll = reinterpret_cast<void (*)(void (*)(const char*))>(::dlsym(lib, "KOSTestLibRegisterExitCallbacks"));
  ASSERT_NE(registerAll, nullptr);
  gRecorded.clear();
  registerAll(Record);
  // Registering alone must not call anything.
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

TEST(KOSExitCallback, RegistrationsDuringAndAfterThePass)
{
  const auto r = kostest::RunProbe(kostest::ProgramBeside("kos_platform_probe"), {"exit-nested"});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  // One registered by a callback joins the pass in rank; one registered by a
  // global's destructor, after the pass, runs at once.
  EXPECT_EQ(r.out, "registers nested\nnested priority 2\npriority 3\nglobal destroyed\nlate callback\n");
}

}  // namespace
