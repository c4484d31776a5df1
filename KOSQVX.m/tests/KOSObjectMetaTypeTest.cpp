/*
 * Checks the table of types that code declares by name, and how it ties in with the component
 * model's metaclasses. DefType or a KOSObject constructor enters a name, find gives the entry
 * back, and superType and GetMetaClass lead from there to the two trees. The table is shared by
 * the whole process, so an entry stays for later tests until RemoveAllMeta drops it. The remaining
 * cases cover what create does when a known type is given another super type.
 */
#include "KOSObjectMetaType.h"

#include <gtest/gtest.h>

#include <string>

#include "KOSObject.h"
#include "KOSSysLog.h"
#include "KOSUuid.h"
#include "KOSTestTempDir.h"

// Types declared in code, in this process (no meta types file is on the
// path here). Each test uses names of its own.

namespace {

class Thing : public KOSObject {
 public:
  using KOSObject::KOSObject;
  Thing(const Thing& iOther) : KOSObject(iOther) {}

 protected:
  ~Thing() override = default;
};

TEST(KOSObjectMetaType, CodeDeclaresATreeUnderKOSObject)
{
  KOSObject::DefType("CodeA");
  KOSObject::DefType("CodeB", "CodeA");
  // No DefType call names CodeC: constructing the object with a type and a super type is what
  // declares it.
  KOSVar<Thing, IID_KOSBaseUnknown> object(new Thing("CodeC", "CodeB"));

  KOSObjectMetaType* a = KOSObjectMetaType::find("CodeA");
  KOSObjectMetaType* b = KOSObjectMetaType::find("CodeB");
  KOSObjectMetaType* c = KOSObjectMetaType::find("CodeC");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->superType(), nullptr) << "KOSObject is no super type";
  EXPECT_EQ(b->superType(), a);
  EXPECT_EQ(c->superType(), b);
  // The metaclass tree does have KOSObject at the top, although superType gives null for the same
  // type.
  EXPECT_EQ(a->GetMetaClass()->GetBase(), KOSObject::MetaObject());
  EXPECT_EQ(KOSObjectMetaType::find("CodeUnknown"), nullptr);

  EXPECT_EQ(object->GetMetaType(), c);
  EXPECT_EQ(object->GetMetaObject(), c->GetMetaClass());
  EXPECT_STREQ(object->IsA(), "CodeC");
  for (const char* kind : {"CodeC", "CodeA", "KOSObject", "KOSImplementationAdapter", "KOSBaseUnknown"})
    EXPECT_EQ(object->IsAKindOf(kind), 1) << kind;
  EXPECT_EQ(object->IsAKindOf("KOSApplication"), 0);
  EXPECT_STREQ(KOSObject::ClassName(), "KOSObject");
  EXPECT_STREQ(KOSObject::MetaObject()->GetLateType(), "KOSNull");
  EXPECT_STREQ(KOSObject::MetaObject()->GetFramework(), "Quorvex");
  EXPECT_TRUE(KOSObject::Extent("CodeC").IsEmpty());

  // The copy does not take over the declared type: its type and name are null and it is no kind of
  // anything, while GetMetaObject falls back to the metaobject of KOSObject.
  KOSVar<Thing, IID_KOSBaseUnknown> copy(new Thing(*object));
  EXPECT_EQ(copy->GetMetaType(), nullptr);
  EXPECT_EQ(copy->IsA(), nullptr);
  EXPECT_EQ(copy->IsAKindOf("KOSObject"), 0);
  EXPECT_EQ(copy->GetMetaObject(), KOSObject::MetaObject());
  KOSBaseUnknown_var queried = KOSBaseUnknown_var::Query(copy.get());
  EXPECT_TRUE(queried) << "a copy still answers queries";
}

TEST(KOSObjectMetaType, SecondSuperTypeIsLoggedAndTheFirstBaseStays)
{
  KOSObject::DefType("RedefX");
  KOSObject::DefType("RedefY");
  KOSObject::DefType("RedefZ", "RedefX");
  KOSObjectMetaType* z = KOSObjectMetaType::find("RedefZ");

  // The existing entry comes back, not null, so the caller can't tell from the result that RedefY
  // was refused; the log line is the sign of it.
  EXPECT_EQ(KOSObjectMetaType::create("RedefZ", KOSObjectMetaType::find("RedefY")), z);
  EXPECT_EQ(z->superType(), KOSObjectMetaType::find("RedefX"));
  EXPECT_NE(kostest::ReadFile(KOSSysErrorLogPath())
                .find("QVSMETA01: Invalid KOSObjectMetaType redefinition: type=RedefZ (inheriting RedefX), "
                      "new base type=RedefY (inheriting KOSObject)\n"),
            std::string::npos)
      << kostest::ReadFile(KOSSysErrorLogPath());
  EXPECT_EQ(KOSObjectMetaType::create("RedefZ"), z) << "no super type given: no check";
}

TEST(KOSObjectMetaType, UnderTheVirtualRootARedefinitionGivesTheInvalidType)
{
  KOSObject::DefType("KOSSpecVirtualRoot");
  KOSObject::DefType("SpecA", "KOSSpecVirtualRoot");
  KOSObject::DefType("Plain1");
  // A metaclass made elsewhere, already under the root.
  KOSMetaClass::Define("SpecMadeElsewhere", KOSMetaClass::Find("KOSSpecVirtualRoot"), nullptr, nullptr);
  // The invalid type is one shared entry, so the cases below can recognise it by its address.
  KOSObjectMetaType* const invalid = KOSObjectMetaType::Invalid();

  struct Case {
    const char* type;
    const char* super;
    bool invalid;
  };
  const Case cases[] = {
      {"SpecA", "Plain1", true},              // the type lies under the root
      {"Plain1", "SpecA", true},              // the new super type does
      {"SpecNew", "SpecA", false},            // a first base is no redefinition
      {"SpecMadeElsewhere", "Plain1", true},  // new to the table, not to the component model
      {"Plain1", "KOSSpecVirtualRoot", true},
  };
  for (const Case& c : cases) {
    // For the first row, SpecA already has the root as super type, so asking for Plain1 gives the
    // invalid entry, and SpecA itself keeps its old super type.
    KOSObjectMetaType* got = KOSObjectMetaType::create(c.type, KOSObjectMetaType::find(c.super));
    EXPECT_EQ(got == invalid, c.invalid) << c.type << " : " << c.super;
  }
  EXPECT_EQ(KOSObjectMetaType::find("SpecMadeElsewhere"), invalid) << "the refused new type is entered as invalid";
  EXPECT_EQ(KOSObjectMetaType::find("SpecA")->superType(), KOSObjectMetaType::find("KOSSpecVirtualRoot"));

  EXPECT_EQ(KOSObjectMetaType::Invalid(), invalid);
  const std::string name = invalid->IsA();
  const std::string prefix = "InvalidMetaObject ";
  // Stops here on a wrong prefix, since the substr below relies on it. The prefix has 18
  // characters and a UUID in text form 36, so the full name has 54.
  ASSERT_EQ(name.compare(0, prefix.size(), prefix), 0) << name;
  EXPECT_FALSE(KOSUuid(name.substr(prefix.size()).c_str()).IsNull()) << name;
  EXPECT_EQ(name.size(), prefix.size() + 36) << name;
  EXPECT_STREQ(invalid->GetMetaClass()->GetFramework(), "Nuxwerk");
}

TEST(KOSObjectMetaType, RemoveAllMetaEmptiesTheTable)
{
  KOSObject::DefType("GoneA");
  ASSERT_NE(KOSObjectMetaType::find("GoneA"), nullptr);
  // This clears the types of all tests in the process; a name can be declared again afterwards, as
  // GoneA shows.
  KOSObjectMetaType::RemoveAllMeta();
  EXPECT_EQ(KOSObjectMetaType::find("GoneA"), nullptr);
  EXPECT_EQ(KOSObjectMetaType::find("KOSObject"), nullptr);
  KOSObject::DefType("GoneA");
  EXPECT_NE(KOSObjectMetaType::find("GoneA"), nullptr);
}

TEST(KOSObjectMetaTypeDeathTest, ATypeDeclaredAsItsOwnSuperTypeInCodeIsFatal)
{
  // EXPECT_DEATH runs the statement in a child process and looks for the text of the failed check
  // on its standard error, so SelfType does not reach this process's table.
  EXPECT_DEATH(KOSObject::DefType("SelfType", "SelfType"), "&iType != &iSuperType");
}

}  // namespace
