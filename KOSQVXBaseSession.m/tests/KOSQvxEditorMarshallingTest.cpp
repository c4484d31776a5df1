/*
 * Saves a registry of editors to a storage file, rebuilds it from there, and checks the round
 * trip, damage confined to single streams and failures that come before the first editor. The stub
 * EditorState supplies an editor's bytes and the name of its rebuilder class; that name goes into
 * the editor's stream and on reading selects the registered class that gets the bytes. Some
 * helpers open the file directly, to list streams, read raw bytes or write streams by hand. The
 * last fixture takes the same path through static services that work on the coordinator's current
 * image, which must be set before the calls and is cleared after each test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "KOSComponentRegistry.h"
#include "KOSMetaClass.h"
#include "KOSIQvxEditorInterfaces.h"
#include "KOSQvsStreamHelper.h"
#include "KOSQvxBaseSessionCoordinator.h"
#include "KOSQvxEditorMarshallingServices.h"
#include "KOSQvxEditorRegistry.h"
#include "KOSQvxLocalSaveImage.h"
#include "KOSQvxSessionHolders.h"
#include "KOSStorage.h"
#include "KOSTestTempDir.h"

// Makes editors that no registry would make.
struct KOSQvxEditorTestAccess {
  // Calls the constructor directly, so the caller picks the id. Registries in these tests number
  // from 1, so an editor with id 0 can be had only this way. The caller owns the returned
  // reference.
  static KOSQvxEditor* Make(int iId, KOSBaseUnknown* iImplementation)
  {
    return new KOSQvxEditor(iId, "test", "", iImplementation);
  }
};

namespace {

// Each of these names is both the key a class is registered under and the late type stored in a
// stream, so the two uses must stay the same text.
constexpr const char* kRebuilder = "TestEditorRebuilder";
constexpr const char* kSelfRegistering = "TestEditorSelfRegistering";
constexpr const char* kWrongId = "TestEditorWrongId";
constexpr const char* kNotARebuilder = "TestNotARebuilder";

// The saved state of an editor: its bytes, and the class that rebuilds it.
class EditorState : public KOSQvxEditorStreamAdaptor {
  KOS_DECLARE_CLASS
  EditorState(std::string iBytes, std::string iLateType) : _bytes(std::move(iBytes)), _lateType(std::move(iLateType))
  {
  }
  HRESULT StreamEditor(char*& oBuffer, int& oLength) override
  {
    // Checked before the outputs are touched, so a failing call hands out no buffer.
    if (_fail) return E_ACCESSDENIED;
    oLength = static_cast<int>(_bytes.size());
    // The extra byte keeps the request above zero for an empty editor, since malloc(0) may return
    // null. The state keeps no pointer to the block, so freeing it is left to the caller.
    oBuffer = static_cast<char*>(std::malloc(_bytes.size() + 1));
    std::memcpy(oBuffer, _bytes.data(), _bytes.size());
    return S_OK;
  }
  HRESULT GetUnstreamLateType(KOSUnicodeString& oLateType) override
  {
    oLateType = KOSUnicodeString(_lateType);
    return S_OK;
  }
  const std::string& Bytes() const { return _bytes; }
  // Set by a test to make StreamEditor answer E_ACCESSDENIED.
  bool _fail = false;

 private:
  std::string _bytes;
  std::string _lateType;
};
KOS_DEFINE_CLASS(EditorState, KOSBaseUnknown, "EditorState", "Quorvex")
KOSRegisterAdapter sState("EditorState", IID_KOSIQvxEditorStream, nullptr);

// Copies by length, not up to a terminator, so bytes with zeros inside survive. A null buffer
// gives an empty string whatever the length.
std::string Text(const unsigned char* iBuffer, int iLength)
{
  return iBuffer ? std::string(reinterpret_cast<const char*>(iBuffer), iLength) : std::string();
}

// Rebuilds an editor under its saved id, through the fallback.
class TestEditorRebuilder : public KOSQvxEditorUnstreamAdaptor {
  KOS_DECLARE_CLASS
  static KOSBaseUnknown* Create() { return new TestEditorRebuilder; }
  HRESULT UnstreamEditor(int& ioId, const unsigned char* iBuffer, int& ioLength, KOSQvxEditor*& oEditor) override
  {
    // An empty editor may arrive as length 0 with a null buffer, so null is an error only when
    // bytes were announced.
    if (ioLength != 0 && !iBuffer) return E_FAIL;
    auto* state = new EditorState(Text(iBuffer, ioLength), kRebuilder);
    // The scratch registry serves only to construct an editor with a chosen id. The editor is
    // never registered there, so it outlives the release of the registry and passes to the caller
    // with its reference.
    auto* scratch = new KOSQvxEditorRegistry;
    oEditor = scratch->CreateEditorWithIdentifier(ioId + _shift, "rebuilt", kRebuilder, state);
    scratch->Release();
    // The editor holds its own reference to the state, so the one from new is given back here.
    state->Release();
    return S_OK;
  }
  // Added to the saved id. With 0 the id is kept; the subclass below sets 100, so saved id 2 comes
  // back as 102.
  int _shift = 0;
};
KOS_DEFINE_CLASS(TestEditorRebuilder, KOSBaseUnknown, "TestEditorRebuilder", "Quorvex")
KOSRegisterAdapter sRebuilder(kRebuilder, IID_KOSIQvxEditorUnstream, &TestEditorRebuilder::Create);

// Hands back an editor of another id.
class TestEditorWrongId : public TestEditorRebuilder {
  KOS_DECLARE_CLASS
  static KOSBaseUnknown* Create()
  {
    auto* made = new TestEditorWrongId;
    made->_shift = 100;
    return made;
  }
};
KOS_DEFINE_CLASS(TestEditorWrongId, TestEditorRebuilder, "TestEditorWrongId", "Quorvex")
KOSRegisterAdapter sWrongId(kWrongId, IID_KOSIQvxEditorUnstream, &TestEditorWrongId::Create);

// Registers a new editor itself (the id is the registry's).
class TestEditorSelfRegistering : public KOSQvxEditorUnstreamAdaptor {
  KOS_DECLARE_CLASS
  static KOSBaseUnknown* Create() { return new TestEditorSelfRegistering; }
  // Overrides the variant that receives the target registry instead of the saved id. The editor
  // therefore takes the registry's next number, which equals the saved one only if the editors
  // before it were read first.
  HRESULT UnstreamEditorToRegistry(KOSQvxEditorRegistry* iRegistry, const unsigned char* iBuffer, int& ioLength,
                                   KOSQvxEditor*& oEditor) override
  {
    auto* state = new EditorState(Text(iBuffer, ioLength), kSelfRegistering);
    oEditor = iRegistry->CreateEditor("self", kSelfRegistering, state);
    state->Release();
    // Once registered, the editor belongs to the registry; oEditor still points to it for the
    // caller. A refused registration is passed on as the result.
    return iRegistry->Register(oEditor);
  }
};
KOS_DEFINE_CLASS(TestEditorSelfRegistering, KOSBaseUnknown, "TestEditorSelfRegistering", "Quorvex")
KOSRegisterAdapter sSelf(kSelfRegistering, IID_KOSIQvxEditorUnstream, &TestEditorSelfRegistering::Create);

// Creatable by name, but no rebuilder: a stored name must not create it.
int gNotARebuilderMade = 0;
class TestNotARebuilder : public KOSBaseUnknown {
  KOS_DECLARE_CLASS
  static KOSBaseUnknown* Create()
  {
    // Counted at creation, so even an object that is made and dropped at once leaves a trace for
    // the test to find.
    ++gNotARebuilderMade;
    return new TestNotARebuilder;
  }
};
KOS_DEFINE_CLASS(TestNotARebuilder, KOSBaseUnknown, "TestNotARebuilder", "Quorvex")
KOSRegisterCreation sNotARebuilder(kNotARebuilder, &TestNotARebuilder::Create);

// Editor id -> saved bytes.
using Contents = std::map<int, std::string>;

// Flattens a registry into a map, so that a test can compare ids and bytes in one expectation. The
// bytes are taken from the stub directly, without StreamEditor, so a stub set to fail can still be
// listed.
Contents ContentsOf(KOSQvxEditorRegistry* iRegistry)
{
  Contents contents;
  KOSQvxEditorIterator* it = nullptr;
  iRegistry->RetrieveEditors(it);
  // The iterator's own id output is not the editor's id (the registry tests expect -1 there), so
  // the id is asked of the editor itself.
  int unused = 0;
  KOSQvxEditor* editor = nullptr;
  while (it->Next(unused, editor) == S_OK) {
    int id = 0;
    editor->GetEditorId(id);
    KOSIQvxEditorStream* stream = nullptr;
    EXPECT_EQ(editor->GetEditorImplementation(IID_KOSIQvxEditorStream, reinterpret_cast<void**>(&stream)), S_OK);
    // The downcast holds because the editors listed here are all built on EditorState. The "?"
    // makes an editor without the interface differ from one with empty bytes.
    contents[id] = stream ? static_cast<EditorState*>(stream)->Bytes() : "?";
    // GetEditorImplementation hands out a counted reference, which has to be given back for each
    // editor.
    if (stream) stream->Release();
  }
  // The iterator belongs to whoever asked for it; the editors it returned are not released, as
  // they stay the registry's.
  delete it;
  return contents;
}

// Lists names in the order the storage enumerates them, and the tests compare that order too. A
// file that cannot be opened gives an empty list, which matches no expectation here.
std::vector<std::string> StreamNames(const std::string& iPath)
{
  std::vector<std::string> names;
  KOSStorage* storage = nullptr;
  if (FAILED(KOSStorage::OpenRootStg(iPath.c_str(), KOSStorage::kRead, storage, 0))) return names;
  KOSUnicodeString name;
  int type = 0;
  // restart is true for the first call only, so that each later call goes on from the element
  // before it.
  for (bool restart = true; storage->EnumElements(restart, name, type) == S_OK; restart = false)
    names.push_back(name.ConvertToUTF8());
  storage->Close();
  return names;
}

// Returns "no storage" or "no stream" in place of bytes, so a failed comparison shows which of the
// two opens went wrong.
std::string StreamBytes(const std::string& iPath, const char* iStream)
{
  std::string bytes;
  KOSStorage* storage = nullptr;
  if (FAILED(KOSStorage::OpenRootStg(iPath.c_str(), KOSStorage::kRead, storage, 0))) return "no storage";
  KOSStream* stream = nullptr;
  if (SUCCEEDED(storage->OpenStream(iStream, KOSStorage::kRead, stream))) {
    // Streams longer than the buffer are gathered over several reads; a read of 0 bytes marks the
    // end.
    char buffer[256];
    std::uint32_t got = 0;
    while (SUCCEEDED(stream->Read(buffer, sizeof buffer, &got)) && got > 0) bytes.append(buffer, got);
    stream->Close();
  } else {
    bytes = "no stream";
  }
  storage->Close();
  return bytes;
}

// One raw editor stream, as a damaged or foreign writer may leave it.
struct RawEditor {
  // The stream's name is kept apart from the id in its content, so a row can make the two
  // disagree.
  std::string name;
  int id = 0;
  std::string lateType = kRebuilder;
  std::string bytes;
  std::uint32_t length = UINT32_MAX;  // UINT32_MAX: the size of bytes
  // Writes the byte-order mark and nothing else; the id, type, bytes and length are then ignored.
  bool markOnly = false;
};

// Writes a storage by hand, without the marshaller, so that it can hold what the marshaller would
// not produce. iCount goes into the header as given and is not compared with the number of
// editors.
void WriteRaw(const std::string& iPath, int iCount, const std::vector<RawEditor>& iEditors)
{
  KOSStorage* storage = nullptr;
  // The rows of one test reuse the same path, so older streams must be gone. An EditorNumber9 left
  // over from the second row would bring a second editor with id 2 into the third.
  ASSERT_EQ(KOSStorage::OpenRootStg(iPath.c_str(), KOSStorage::kReadWrite | KOSStorage::kCreate, storage,
                                    KOSStorage::kCreateMissing),
            S_OK);
  // Gives every stream the same frame: create, mark, body, status check, close. A failed ASSERT in
  // here returns from the lambda only, and the writing then goes on with the next stream.
  auto write = [&](const std::string& iName, auto iBody) {
    KOSStream* stream = nullptr;
    ASSERT_EQ(storage->CreateStream(iName.c_str(), stream), S_OK);
    {
      // The helper works on the stream by reference, so the inner block ends its life before the
      // stream is closed.
      KOSQvsStreamHelper helper(*stream);
      helper.WriteEndian();
      iBody(helper);
      EXPECT_EQ(helper.GetStatus(), S_OK);
    }
    stream->Close();
  };
  write("EditorStreamHeader", [&](KOSQvsStreamHelper& h) {
    h.WriteInt(2040000);
    h.WriteInt(iCount);
  });
  for (const RawEditor& e : iEditors)
    write(e.name, [&](KOSQvsStreamHelper& h) {
      if (e.markOnly) return;
      h.WriteInt(e.id);
      h.WriteString(KOSUnicodeString(e.lateType), 0);
      // UINT32_MAX stands for "use the real size", so it cannot itself be written as a false
      // length. The row that wants a huge one uses 0xFFFFFFF0 instead.
      h.WriteUInt(e.length == UINT32_MAX ? static_cast<std::uint32_t>(e.bytes.size()) : e.length);
      if (!e.bytes.empty()) h.WriteBytes(e.bytes.data(), static_cast<std::int64_t>(e.bytes.size()));
    });
  ASSERT_EQ(storage->Commit(), S_OK);
  storage->Close();
}

// Each test starts with its own directory, a path in it where no file exists yet, and an empty
// registry whose one reference TearDown gives back.
class KOSQvxEditorMarshallingTest : public testing::Test {
 protected:
  void TearDown() override { _registry->Release(); }
  // A registered editor with a new id.
  int Add(const std::string& iBytes)
  {
    auto* state = new EditorState(iBytes, kRebuilder);
    KOSQvxEditor* editor = _registry->CreateEditor("editor", kRebuilder, state);
    state->Release();
    int id = 0;
    // The id is fixed when the editor is created, so it can be read before registration.
    editor->GetEditorId(id);
    // Registration takes over the creator's reference, which is why the editor is not released
    // here while the state is.
    EXPECT_EQ(_registry->Register(editor), S_OK);
    return id;
  }
  HRESULT Write()
  {
    KOSQvxEditorRegistryMarshaller marshaller(_registry);
    return marshaller.StreamRegistry(_path.c_str());
  }
  HRESULT Read(KOSQvxEditorRegistry* iInto) { return KOSQvxEditorRegistryUnmarshaller(_path.c_str()).UnstreamRegistry(iInto); }

  // Must stay declared before _path, whose initializer uses it; members are initialized in the
  // order of declaration.
  kostest::TempDir _dir;
  std::string _path = _dir.File("editors");
  KOSQvxEditorRegistry* _registry = new KOSQvxEditorRegistry;
};

TEST_F(KOSQvxEditorMarshallingTest, EmptyRegistryWritesTheHeaderAlone)
{
  ASSERT_EQ(Write(), S_OK);
  // 2040000 is 0x1F20C0, which gives the bytes C0 20 1F 00. Two mark bytes and two numbers of four
  // bytes make 10, and that length is passed explicitly because the literal contains zeros.
  EXPECT_EQ(StreamNames(_path), std::vector<std::string>{"EditorStreamHeader"});
  // Mark, then 2040000 and 0 as little-endian int32.
  EXPECT_EQ(StreamBytes(_path, "EditorStreamHeader"), std::string("\xFF\xFE\xC0\x20\x1F\x00\x00\x00\x00\x00", 10));
  // Starts at -1 so that the 0 expected below must have been written by the call.
  int count = -1;
  EXPECT_EQ(KOSQvxEditorRegistryUnmarshaller(_path.c_str()).GetNumberOfRegistries(count), S_OK);
  EXPECT_EQ(count, 0);
}

TEST_F(KOSQvxEditorMarshallingTest, EditorsRoundTripWithTheirIdsAndBytes)
{
  Add("first");
  Add("");  // length 0: no buffer bytes
  // The explicit length keeps the zero inside: 4 + 1 + 4 = 9 bytes. Built from a plain C string,
  // the text would end after "with".
  Add(std::string("with\0zero", 9));
  KOSQvxEditor* editor = nullptr;
  _registry->FindEditorByIdentifier(1, editor);
  // Sets the flag first, so that finding it cleared after the write proves the write did it.
  editor->HasToBeMarshalled();
  ASSERT_EQ(Write(), S_OK);
  EXPECT_FALSE(editor->IsMarshallingNecessary());
  EXPECT_EQ(StreamNames(_path), (std::vector<std::string>{"EditorNumber1", "EditorNumber2", "EditorNumber3",
                                                          "EditorStreamHeader"}));
  // Mark, id 2, the late type, length 0 and nothing after it.
  const std::string empty = StreamBytes(_path, "EditorNumber2");
  EXPECT_EQ(empty.substr(0, 6), std::string("\xFF\xFE\x02\x00\x00\x00", 6));
  // The four bytes at the end are the length field, so no content follows it. The late type in
  // between is not compared.
  EXPECT_EQ(empty.substr(empty.size() - 4), std::string(4, '\0'));

  auto* rebuilt = new KOSQvxEditorRegistry;
  EXPECT_EQ(Read(rebuilt), S_OK);
  EXPECT_EQ(ContentsOf(rebuilt), (Contents{{1, "first"}, {2, ""}, {3, std::string("with\0zero", 9)}}));
  // Read-back ids are skipped by new ones.
  auto* state = new EditorState("new", kRebuilder);
  // The highest id read back is 3, so this editor gets 4; a registry that ignored the ids it read
  // would start again at 1.
  KOSQvxEditor* next = rebuilt->CreateEditor("next", kRebuilder, state);
  state->Release();
  int id = 0;
  next->GetEditorId(id);
  EXPECT_EQ(id, 4);
  // This editor was never registered, so its creator still owns it.
  next->Release();
  rebuilt->Release();
}

TEST_F(KOSQvxEditorMarshallingTest, OneFailedEditorLeavesTheOthersWritten)
{
  Add("one");
  // Id 0 leaves a stream with only the mark; a failing implementation's
  // error comes back as it is and its stream is not written.
  auto* zeroState = new EditorState("zero", kRebuilder);
  // Registering id 0 does not move the numbering: the next two editors added still get 2 and 3.
  KOSQvxEditor* zero = KOSQvxEditorTestAccess::Make(0, zeroState);
  zeroState->Release();
  ASSERT_EQ(_registry->Register(zero), S_OK);
  const int failing = Add("failing");
  KOSQvxEditor* editor = nullptr;
  _registry->FindEditorByIdentifier(failing, editor);
  // The flag has to survive the failed write, so that the editor still counts as unsaved.
  editor->HasToBeMarshalled();
  KOSIQvxEditorStream* stream = nullptr;
  editor->GetEditorImplementation(IID_KOSIQvxEditorStream, reinterpret_cast<void**>(&stream));
  // Switched on only for this editor, number 2, so its neighbours 1 and 3 show whether the writing
  // went on past the failure.
  static_cast<EditorState*>(stream)->_fail = true;
  stream->Release();
  Add("three");

  // Two editors fail in this write. The call as a whole answers E_FAIL, not the E_ACCESSDENIED
  // that the stub returned.
  EXPECT_EQ(Write(), E_FAIL);
  EXPECT_TRUE(editor->IsMarshallingNecessary());
  EXPECT_EQ(StreamNames(_path),
            (std::vector<std::string>{"EditorNumber0", "EditorNumber1", "EditorNumber3", "EditorStreamHeader"}));
  EXPECT_EQ(StreamBytes(_path, "EditorNumber0"), "\xFF\xFE");
  auto* rebuilt = new KOSQvxEditorRegistry;
  // EditorNumber0 holds a mark but no id to read, so the whole read reports a failure although
  // editors 1 and 3 are rebuilt.
  EXPECT_EQ(Read(rebuilt), E_FAIL);
  EXPECT_EQ(ContentsOf(rebuilt), (Contents{{1, "one"}, {3, "three"}}));
  rebuilt->Release();
}

TEST_F(KOSQvxEditorMarshallingTest, RemovedEditorIsNotRebuilt)
{
  Add("kept");
  const int removed = Add("removed");
  ASSERT_EQ(Write(), S_OK);
  _registry->RemoveEditor(removed);
  // This goes to the same file as the first write. If EditorNumber2 from that write stayed in it,
  // reading would bring the removed editor back.
  ASSERT_EQ(Write(), S_OK);
  auto* rebuilt = new KOSQvxEditorRegistry;
  EXPECT_EQ(Read(rebuilt), S_OK);
  EXPECT_EQ(ContentsOf(rebuilt), (Contents{{1, "kept"}}));
  rebuilt->Release();
}

TEST_F(KOSQvxEditorMarshallingTest, DamagedOrForeignStreamsFailAlone)
{
  // These two stand on either side of the odd stream in every row. Both must be rebuilt each time,
  // whatever happens to the one between them.
  const RawEditor good1{"EditorNumber1", 1, kRebuilder, "one"};
  const RawEditor good3{"EditorNumber3", 3, kRebuilder, "three"};
  const struct {
    const char* what;
    int count;
    // The false lengths are chosen at the edges: "two" has 3 bytes, so 4 is one too many, and
    // 0xFFFFFFF0 is 16 short of 4 GiB and would turn into -16 as a signed 32-bit number.
    RawEditor odd;
    HRESULT expected;
    // What the registry holds after the read. In the self-registering row the id 2 comes from the
    // registry, which has editor 1 by then; in the duplicate row "one" stays because it was
    // registered first.
    Contents contents;
  } rows[] = {
      {"header announces more editors than stored", 3, {"EditorNumber2", 2, kRebuilder, "two"}, S_OK,
       {{1, "one"}, {2, "two"}, {3, "three"}}},
      {"the id comes from the content, not the name", 3, {"EditorNumber9", 2, kRebuilder, "two"}, S_OK,
       {{1, "one"}, {2, "two"}, {3, "three"}}},
      {"rebuilder that registers itself", 3, {"EditorNumber2", 2, kSelfRegistering, "self"}, S_OK,
       {{1, "one"}, {2, "self"}, {3, "three"}}},
      {"unknown late type", 3, {"EditorNumber2", 2, "No.Such.Class", "two"}, E_FAIL, {{1, "one"}, {3, "three"}}},
      {"late type that is no rebuilder", 3, {"EditorNumber2", 2, kNotARebuilder, "two"}, E_FAIL,
       {{1, "one"}, {3, "three"}}},
      {"rebuilder answers another id", 3, {"EditorNumber2", 2, kWrongId, "two"}, E_FAIL,
       {{1, "one"}, {3, "three"}}},
      {"id already registered", 3, {"EditorNumber2", 1, kRebuilder, "again"}, E_FAIL, {{1, "one"}, {3, "three"}}},
      {"length of 4 GiB", 3, {"EditorNumber2", 2, kRebuilder, "two", 0xFFFFFFF0u}, E_FAIL,
       {{1, "one"}, {3, "three"}}},
      {"length one beyond the stream", 3, {"EditorNumber2", 2, kRebuilder, "two", 4}, E_FAIL,
       {{1, "one"}, {3, "three"}}},
      {"id 0", 3, {"EditorNumber0", 0, kRebuilder, "zero"}, E_FAIL, {{1, "one"}, {3, "three"}}},
      {"mark alone", 3, {"EditorNumber2", 2, kRebuilder, "", UINT32_MAX, true}, E_FAIL, {{1, "one"}, {3, "three"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    WriteRaw(_path, row.count, {good1, row.odd, good3});
    // Reset for each row, so that a creation is charged to the row that caused it.
    gNotARebuilderMade = 0;
    auto* rebuilt = new KOSQvxEditorRegistry;
    EXPECT_EQ(Read(rebuilt), row.expected);
    EXPECT_EQ(ContentsOf(rebuilt), row.contents);
    // The stored name must be refused before anything is created, so making the object and then
    // rejecting it would not pass.
    EXPECT_EQ(gNotARebuilderMade, 0);
    rebuilt->Release();
  }
}

TEST_F(KOSQvxEditorMarshallingTest, FailuresBeforeTheEditors)
{
  // A null registry is refused before the (missing) file is opened.
  EXPECT_EQ(Read(nullptr), E_INVALIDARG);
  auto* rebuilt = new KOSQvxEditorRegistry;
  EXPECT_EQ(Read(rebuilt), E_FAIL);
  int count = -1;
  EXPECT_EQ(KOSQvxEditorRegistryUnmarshaller(_path.c_str()).GetNumberOfRegistries(count), E_FAIL);
  // Neither failed read may leave an empty file behind.
  EXPECT_FALSE(std::filesystem::exists(_path));

  // A storage without header: the open's answer, nothing rebuilt.
  KOSStorage* storage = nullptr;
  // Makes a valid but empty storage, so the next failure comes from the absent header stream and
  // can be told from the E_FAIL of an absent file.
  ASSERT_EQ(KOSStorage::OpenRootStg(_path.c_str(), KOSStorage::kReadWrite, storage, KOSStorage::kCreateMissing), S_OK);
  ASSERT_EQ(storage->Commit(), S_OK);
  storage->Close();
  EXPECT_EQ(Read(rebuilt), KOS_E_STG_NOT_FOUND);
  EXPECT_EQ(KOSQvxEditorRegistryUnmarshaller(_path.c_str()).GetNumberOfRegistries(count), KOS_E_STG_NOT_FOUND);
  // Neither failed count wrote to its output.
  EXPECT_EQ(count, -1);
  // A marshaller without registry writes nothing.
  KOSQvxEditorRegistryMarshaller none(nullptr);
  EXPECT_EQ(none.StreamRegistry(_dir.File("other").c_str()), E_FAIL);
  EXPECT_FALSE(std::filesystem::exists(_dir.File("other")));
  rebuilt->Release();
}

// The services on the coordinator's current image.
class KOSQvxEditorServicesTest : public testing::Test {
 protected:
  // The coordinator is reached through a static accessor and may outlive the fixture, so the image
  // is taken out again. The next test would otherwise start with it.
  void TearDown() override { Coordinator().SetCurrentImageForTest(KOSQvxSessionImageDescriptor_var()); }
  static KOSQvxBaseSessionCoordinator& Coordinator() { return *QvxSessionCoordinatorInstance::GetCoordinator(); }
  // A current image whose transaction "T1" has its directory.
  KOSQvxLocalSaveImage* MakeCurrent()
  {
    std::filesystem::create_directories(_dir.File("T1"));
    auto* image = new KOSQvxLocalSaveImage(_dir.path().c_str());
    image->SetTransactionName("T1");
    // Two references are needed: one goes to the _var handed to the coordinator, the other to the
    // caller, who must release the image.
    image->AddRef();
    Coordinator().SetCurrentImageForTest(KOSQvxSessionImageDescriptor_var(image));
    return image;  // one reference for the test
  }
  // Takes over the caller's reference to the registry and releases it at the end, so the result of
  // an image's getter can be passed in directly.
  static void AddTo(KOSQvxEditorRegistry* iRegistry, const std::string& iBytes)
  {
    auto* state = new EditorState(iBytes, kRebuilder);
    KOSQvxEditor* editor = iRegistry->CreateEditor("editor", kRebuilder, state);
    state->Release();
    iRegistry->Register(editor);
    iRegistry->Release();
  }
  kostest::TempDir _dir;
};

TEST_F(KOSQvxEditorServicesTest, StreamAndUnstreamTheCurrentImage)
{
  int count = -1;
  EXPECT_EQ(KOSQvxEditorMarshallingServices::StreamAllEditors(), E_FAIL);  // no local-save image
  EXPECT_EQ(KOSQvxEditorMarshallingServices::UnstreamEditors(), E_FAIL);
  EXPECT_EQ(KOSQvxEditorMarshallingServices::GetNumberOfEditors(count, nullptr), E_FAIL);

  KOSQvxLocalSaveImage* image = MakeCurrent();
  // The two registries number separately: "a" and "b" get 1 and 2, and "infra" gets 1 again.
  AddTo(image->GetEditorRegistry(), "a");
  AddTo(image->GetEditorRegistry(), "b");
  AddTo(image->GetInfraEditorRegistry(), "infra");
  ASSERT_EQ(KOSQvxEditorMarshallingServices::StreamAllEditors(), S_OK);
  EXPECT_TRUE(std::filesystem::exists(_dir.File("T1/editors")));
  EXPECT_TRUE(std::filesystem::exists(_dir.File("T1/editors.infra")));
  // With a null descriptor the current image is used. The answer is 2 because the infra editor,
  // kept in its own file, is not counted.
  EXPECT_EQ(KOSQvxEditorMarshallingServices::GetNumberOfEditors(count, nullptr), S_OK);
  EXPECT_EQ(count, 2);
  // Set back so that the second call has to deliver the 2 itself.
  count = -1;
  EXPECT_EQ(KOSQvxEditorMarshallingServices::GetNumberOfEditors(count, image), S_OK);
  EXPECT_EQ(count, 2);
  image->Release();

  // A new image on the same directory rebuilds both registries.
  image = MakeCurrent();
  EXPECT_EQ(KOSQvxEditorMarshallingServices::UnstreamEditors(), S_OK);
  EXPECT_EQ(KOSQvxEditorMarshallingServices::UnstreamInfraEditors(), S_OK);
  // Both getters return a counted reference, released after the comparison. The new image started
  // without editors, so what is found here came from the files.
  KOSQvxEditorRegistry* editors = image->GetEditorRegistry();
  KOSQvxEditorRegistry* infra = image->GetInfraEditorRegistry();
  EXPECT_EQ(ContentsOf(editors), (Contents{{1, "a"}, {2, "b"}}));
  EXPECT_EQ(ContentsOf(infra), (Contents{{1, "infra"}}));
  editors->Release();
  infra->Release();

  // A descriptor that is no local-save transaction has no editors file.
  auto* other = new QvxNoLocalSaveImage;
  EXPECT_EQ(KOSQvxEditorMarshallingServices::GetNumberOfEditors(count, other), E_FAIL);
  other->Release();
  image->Release();
}

}  // namespace
