/*
 * Checks how KOSA5TclBuildConsistentList::Build turns a typed list, an untyped list, a single
 * value or void into a list of one element kind. A table pairs each input and requested kind with
 * the expected list, and one loop compares the element kind, size and content.
 */
#include <gtest/gtest.h>

#include "KOSA5TclBuildConsistentList.h"

namespace {

// With no items this gives an empty list that still has its element kind.
KOSPlxAny ListOf(int iElementKind, std::initializer_list<KOSPlxAny> iItems)
{
  KOSPlxAny list;
  list.BuildDefaultValue(KOSPlxKind::List, true, iElementKind);
  for (const KOSPlxAny& item : iItems) list.Append(item);
  return list;
}

}  // namespace

TEST(KOSA5TclBuildConsistentList, Build)
{
  struct Case {
    const char* name;
    KOSPlxAny value;
    KOSPlxKind::Code kind;
    // Not always the kind asked for: Binary gives Bytes elements, and List leaves an untyped
    // list's elements Void.
    int elementKind;  // of the result
    KOSPlxAny expected;
  };
  const Case cases[] = {
      {"typed list of the kind is copied", ListOf(KOSPlxKind::Int, {1, 2}), KOSPlxKind::Int, KOSPlxKind::Int,
       ListOf(KOSPlxKind::Int, {1, 2})},
      {"untyped list asked as lists is copied", ListOf(KOSPlxKind::Void, {1, "a"}), KOSPlxKind::List,
       KOSPlxKind::Void, ListOf(KOSPlxKind::Void, {1, "a"})},
      {"untyped list takes the kind", ListOf(KOSPlxKind::Void, {1, 2}), KOSPlxKind::Int, KOSPlxKind::Int,
       ListOf(KOSPlxKind::Int, {1, 2})},
      {"a single value becomes a list of one", KOSPlxAny("x"), KOSPlxKind::String, KOSPlxKind::String,
       ListOf(KOSPlxKind::String, {"x"})},
      {"void gives the empty list", KOSPlxAny(), KOSPlxKind::Double, KOSPlxKind::Double,
       ListOf(KOSPlxKind::Double, {})},
      {"empty list of another kind", ListOf(KOSPlxKind::Int, {}), KOSPlxKind::String, KOSPlxKind::String,
       ListOf(KOSPlxKind::String, {})},
      {"binaries are byte buffers", KOSPlxAny(), KOSPlxKind::Binary, KOSPlxKind::Bytes, ListOf(KOSPlxKind::Bytes, {})},
  };
  for (const Case& c : cases) {
    // Starts as a string, so a Build that left the result alone would fail the checks.
    KOSPlxAny result("previous");
    KOSA5TclBuildConsistentList::Build(c.value, c.kind, result);
    EXPECT_TRUE(result.IsList()) << c.name;
    EXPECT_EQ(result.GetExtendedKind(), c.elementKind) << c.name;
    EXPECT_EQ(result.Size(), c.expected.Size()) << c.name;
    EXPECT_EQ(KOSPlxAny::Compare(result, c.expected), 0) << c.name;
  }
}
