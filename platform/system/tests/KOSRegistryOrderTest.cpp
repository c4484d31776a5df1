// Linked into two programs whose registration files come in opposite orders.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "KOSTestComponents.h"

namespace {

std::string TestLines()
{
  std::istringstream in(KOSComponentRegistry::Get().Describe());
  std::string line, out;
  // Lines whose subject (the word after the kind) is a test registration of
  // these files ("KOSTest...", "KOSITest...").
  while (std::getline(in, line)) {
    const std::size_t from = line.find(' ') + 1;
    const std::string subject = line.substr(from, line.find(' ', from) - from);
    if (subject.rfind("KOSTest", 0) == 0 || subject.rfind("KOSITest", 0) == 0) out += line + "\n";
  }
  return out;
}

TEST(KOSRegistryOrder, SameRegistryWhateverTheLinkOrder)
{
  EXPECT_EQ(TestLines(),
            "adapter KOSTestDog KOSITestDog creatable\n"
            "adapter KOSTestNotCreatable KOSITestDog not-creatable\n"
            "creation KOSTestPuppy\n"
            "extension KOSTestEmptyKennelFactory of KOSTestEmptyKennel for KOSICreateInstance\n"
            "extension KOSTestKennelFactory of KOSTestKennel for KOSICreateInstance\n"
            "extension KOSTestTag of KOSTestDog for KOSITestTag\n"
            "interface KOSITestAnimal {0A1B2C3D-0000-4000-8000-000000000001} parent -\n"
            "interface KOSITestDog {0A1B2C3D-0000-4000-8000-000000000002} parent KOSITestAnimal\n"
            "interface KOSITestSpeaker {0A1B2C3D-0000-4000-8000-000000000004} parent -\n"
            "interface KOSITestTag {0A1B2C3D-0000-4000-8000-000000000003} parent -\n"
            "tie KOSTestDog KOSITestSpeaker\n");
  // Parent links given before their parent was declared still resolve.
  EXPECT_EQ(KOSComponentRegistry::Get().InterfaceIsAKindOf(IID_KOSITestDog, IID_KOSITestAnimal), 1);
  void* p = nullptr;
  EXPECT_EQ(KOSInstantiateComponent("KOSTestPuppy", IID_KOSITestAnimal, &p), S_OK);
  ASSERT_NE(p, nullptr);
  KOSITestAnimal_var animal(static_cast<KOSITestAnimal*>(p));
  EXPECT_EQ(animal->Legs(), 4);
}

}  // namespace
