/*
 * Checks how a registry numbers, holds, finds and drops editors, and who owns each reference on
 * the way. A created editor belongs to its creator until Register succeeds; from then on the
 * registry's entry owns that reference. The fixture's implementations count themselves, and
 * TearDown expects none alive once the registry is released, so a reference leaked by a test shows
 * up there. The last test covers the empty iterator, the client facade with and without a
 * registry, and the bare adaptors.
 */
#include <gtest/gtest.h>

#include <vector>

#include "KOSIQvxEditorInterfaces.h"
#include "KOSQvxEditorRegistry.h"

namespace {

// An editor implementation that counts the live ones.
int gLive = 0;
class CountedImplementation : public KOSQvxEditorStreamAdaptor {
 public:
  CountedImplementation() { ++gLive; }
  ~CountedImplementation() override { --gLive; }
};

int IdOf(const KOSQvxEditor* iEditor)
{
  int id = 0;
  iEditor->GetEditorId(id);
  return id;
}

class KOSQvxEditorRegistryTest : public testing::Test {
 protected:
  // Starts from zero, so that a leak in one test does not fail the ones after it.
  void SetUp() override { gLive = 0; }
  void TearDown() override
  {
    // The registry has to go first, because its entries keep their implementations alive.
    if (_registry) _registry->Release();
    EXPECT_EQ(gLive, 0);  // every implementation released once its editor went
  }
  KOSQvxEditor* Make(const char* iName)
  {
    auto* implementation = new CountedImplementation;
    KOSQvxEditor* editor = _registry->CreateEditor(iName, "Late.Type", implementation);
    implementation->Release();  // the editor holds its own reference
    return editor;
  }
  std::vector<int> Ids()
  {
    std::vector<int> ids;
    KOSQvxEditorIterator* it = nullptr;
    EXPECT_EQ(_registry->RetrieveEditors(it), S_OK);
    int id = 0;
    KOSQvxEditor* editor = nullptr;
    while (it->Next(id, editor) == S_OK) {
      // The iterator reports -1 even for a valid editor, so the real id has to come from the
      // editor.
      EXPECT_EQ(id, -1);
      ids.push_back(IdOf(editor));
    }
    delete it;
    return ids;
  }
  KOSQvxEditorRegistry* _registry = new KOSQvxEditorRegistry;
};

TEST_F(KOSQvxEditorRegistryTest, IdsAreNeverGivenTwice)
{
  for (const char* name : {"one", "two", "three"}) {
    KOSQvxEditor* editor = Make(name);
    ASSERT_EQ(_registry->Register(editor), S_OK);
    EXPECT_EQ(editor->GetRefCount(), 1u);  // the entry's reference only
  }
  EXPECT_EQ(Ids(), (std::vector<int>{1, 2, 3}));
  // Removes the highest id, the case where numbering by "highest present plus one" would hand out
  // 3 again. The next editor must get 4.
  EXPECT_EQ(_registry->RemoveEditor(3), S_OK);
  // Removing an id that is not registered counts as success and changes nothing.
  EXPECT_EQ(_registry->RemoveEditor(42), S_OK);
  EXPECT_EQ(gLive, 2);
  KOSQvxEditor* fourth = Make("four");
  EXPECT_EQ(IdOf(fourth), 4);
  ASSERT_EQ(_registry->Register(fourth), S_OK);

  // A null plain implementation gives no editor and uses no id.
  EXPECT_EQ(_registry->CreateEditor("none", static_cast<KOSBaseUnknown*>(nullptr)), nullptr);
  // Getting 5 here shows that the refused creation just above did not consume a number.
  KOSQvxEditor* fifth = Make("five");
  EXPECT_EQ(IdOf(fifth), 5);
  KOSUnicodeString text;
  fifth->GetEditorDisplayName(text);
  EXPECT_EQ(text, KOSUnicodeString("five"));
  fifth->GetUnmarshallingLateType(text);
  EXPECT_EQ(text, KOSUnicodeString("Late.Type"));
  void* found = nullptr;
  EXPECT_EQ(fifth->GetEditorImplementation(IID_KOSBaseUnknown, &found), S_OK);
  static_cast<KOSBaseUnknown*>(found)->Release();
  EXPECT_EQ(fifth->GetEditorImplementation(IID_KOSBaseUnknown, nullptr), E_FAIL);
  EXPECT_FALSE(fifth->IsMarshallingNecessary());
  fifth->HasToBeMarshalled();
  EXPECT_TRUE(fifth->IsMarshallingNecessary());
  fifth->Release();  // never registered: its creator releases it

  KOSQvxEditor* found4 = nullptr;
  EXPECT_EQ(_registry->FindEditorByIdentifier(4, found4), S_OK);
  EXPECT_EQ(found4, fourth);
  EXPECT_EQ(_registry->FindEditorByIdentifier(3, found4), E_FAIL);
  EXPECT_EQ(found4, nullptr);
  // Editors 1, 2 and 4 are left: 3 was removed and the fifth was never registered.
  EXPECT_EQ(_registry->GetEditorNumber(), 3u);
}

TEST_F(KOSQvxEditorRegistryTest, EditorsReadBackKeepTheirIds)
{
  for (int id : {1, 2, 3}) {
    auto* implementation = new CountedImplementation;
    ASSERT_EQ(_registry->Register(_registry->CreateEditorWithIdentifier(id, "saved", "Late", implementation)), S_OK);
    implementation->Release();
  }
  // This variant accepts a null implementation, so the duplicate does not add to gLive.
  KOSQvxEditor* duplicate = _registry->CreateEditorWithIdentifier(2, "again", "Late", nullptr);
  EXPECT_EQ(_registry->Register(duplicate), E_FAIL);  // the first one stays
  // A refused registration leaves the reference with the caller, who has to release the editor.
  EXPECT_EQ(duplicate->GetRefCount(), 1u);
  duplicate->Release();
  KOSQvxEditor* second = nullptr;
  ASSERT_EQ(_registry->FindEditorByIdentifier(2, second), S_OK);
  KOSUnicodeString name;
  second->GetEditorDisplayName(name);
  EXPECT_EQ(name, KOSUnicodeString("saved"));
  EXPECT_EQ(_registry->Register(nullptr), E_FAIL);

  // The numbering follows the ids read back: 3 was the highest, so the new editor gets 4.
  KOSQvxEditor* next = Make("new");
  EXPECT_EQ(IdOf(next), 4);
  ASSERT_EQ(_registry->Register(next), S_OK);
  EXPECT_EQ(Ids(), (std::vector<int>{1, 2, 3, 4}));

  // A copy shares the editors (one more reference each) and goes on numbering from the same last id.
  auto* copy = new KOSQvxEditorRegistry(*_registry);
  // One reference for the entry in each registry.
  EXPECT_EQ(second->GetRefCount(), 2u);
  auto* plain = new CountedImplementation;
  KOSQvxEditor* fromCopy = copy->CreateEditor("copy", static_cast<KOSBaseUnknown*>(plain));
  plain->Release();
  // The copy's last id was 4, so it goes on with 5.
  EXPECT_EQ(IdOf(fromCopy), 5);
  fromCopy->Release();
  copy->Release();
  EXPECT_EQ(second->GetRefCount(), 1u);
  // The three saved editors and "new" are alive; the implementation behind fromCopy went with its
  // editor.
  EXPECT_EQ(gLive, 4);
}

TEST_F(KOSQvxEditorRegistryTest, EmptyIteratorFacadeWithoutRegistryAndAdaptors)
{
  KOSQvxEditorIterator* it = nullptr;
  ASSERT_EQ(_registry->RetrieveEditors(it), S_OK);
  int id = 0;
  // A non-null dummy that is never dereferenced, so the nullptr expected below must have been
  // written by Next.
  KOSQvxEditor* editor = reinterpret_cast<KOSQvxEditor*>(1);
  EXPECT_EQ(it->Next(id, editor), S_FALSE);
  EXPECT_EQ(id, -1);
  EXPECT_EQ(editor, nullptr);
  delete it;

  // Without a registry behind it, the facade answers every call itself: creation gives null and
  // the other calls give E_FAIL.
  KOSQvxClientEditorRegistry none(nullptr);
  EXPECT_EQ(none.CreateEditor("x", "y", nullptr), nullptr);
  EXPECT_EQ(none.CreateEditor("x", static_cast<KOSBaseUnknown*>(nullptr)), nullptr);
  EXPECT_EQ(none.FindEditorByIdentifier(1, editor), E_FAIL);
  EXPECT_EQ(none.Register(nullptr), E_FAIL);
  EXPECT_EQ(none.RemoveEditor(1), E_FAIL);
  EXPECT_EQ(none.RetrieveEditors(it), E_FAIL);

  {
    KOSQvxClientEditorRegistry client(_registry);
    // With a late type given, a null implementation is allowed. The registry is still empty, so
    // the editor gets id 1, which the next calls use.
    KOSQvxEditor* made = client.CreateEditor("c", "L", nullptr);
    EXPECT_EQ(client.Register(made), S_OK);
    EXPECT_EQ(client.FindEditorByIdentifier(1, editor), S_OK);
    EXPECT_EQ(client.RemoveEditor(1), S_OK);
  }

  KOSQvxEditorStreamAdaptor stream;
  KOSQvxEditorUnstreamAdaptor unstream;
  KOSQvxEditorStreamManagementAdaptor management;
  char* buffer = nullptr;
  int length = 0;
  KOSUnicodeString late;
  const unsigned char bytes[1] = {0};
  EXPECT_EQ(stream.StreamEditor(buffer, length), E_NOTIMPL);
  EXPECT_EQ(stream.GetUnstreamLateType(late), E_NOTIMPL);
  EXPECT_EQ(unstream.UnstreamEditorToRegistry(_registry, bytes, length, editor), E_NOTIMPL);
  EXPECT_EQ(unstream.UnstreamEditor(length, bytes, length, editor), E_NOTIMPL);
  EXPECT_EQ(management.PrepareEditorStreaming(), E_NOTIMPL);
}

}  // namespace
