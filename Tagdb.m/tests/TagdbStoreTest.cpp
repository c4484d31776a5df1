/*
 * Checks the store's files byte for byte through commits, aborts, failed file operations, damaged
 * files and competing writers. Most tests commit a small tree with an engine of order 3, take a
 * snapshot of the directory, disturb something, and then compare the files and the generation an
 * engine reads back. Engines built with FaultFile::newInstance pass their file operations to the
 * hook in Faults(), while the others use plain files that the hook does not see. Tests that need a
 * second process run the helper tagdb_store_writer. A commit writes node and control files first
 * and the root "S" last, and many of the expectations rest on that order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include <sys/wait.h>

#include "KOSTestTempDir.h"
#include "TagdbFaultFile.h"
#include "TagdbGenerations.h"
#include "TagdbTestSupport.h"
#include "tagdbEngine.h"
#include "tagdbStore.h"

using namespace Tagdb;
using tagdbtest::Faults;
using tagdbtest::Hex;
using tagdbtest::Int32;
using tagdbtest::Op;
using tagdbtest::Snapshot;
using Files = std::map<std::string, std::string>;

namespace {

// Keeps the reported file accesses in order, as the name within dir and the value passed along (in
// these tests 0 for a read and 1 for a write).
struct Recorder : tagdbFileAccessObjFunc {
  std::vector<std::pair<std::string, int>> seen;
  // Must be set before the first report, since its length decides how much of each path is cut
  // off.
  std::string dir;
  int operator()(const KOSUnicodeString& iPath, int iValue) override
  {
    std::string p = iPath.ConvertToUTF8();
    // The extra 1 drops the slash: with dir "/tmp/x", the path "/tmp/x/S" is cut at 7 and leaves
    // "S".
    seen.emplace_back(p.substr(dir.size() + 1), iValue);
    return 0;
  }
};

// Faults() outlives a single test and its hooks capture locals of the test body by reference, so
// it is reset on both sides of each test.
class TagdbStore : public ::testing::Test {
 protected:
  void SetUp() override { Faults().reset(); }
  void TearDown() override { Faults().reset(); }
  std::string P() const { return dir.File("S"); }
  Files Files_() const { return Snapshot(dir.path()); }

  kostest::TempDir dir;
};

// Builds the expected bytes of a control file: an 8-byte node count, then one 4-byte version per
// node identifier, low byte first. Control({2, 1, 1}) is 03 and seven zero bytes, then 02000000
// 01000000 01000000, 20 bytes in all. A negative entry marks a freed identifier.
std::string Control(std::vector<int> iVersions)
{
  std::string out = Hex("00000000 00000000");
  // Just the lowest byte of the count is filled in, which limits the table to 255 versions.
  out[0] = static_cast<char>(iVersions.size());
  for (int v : iVersions) out += Int32(v);
  return out;
}

}  // namespace

TEST_F(TagdbStore, FirstCommitWritesRootControlAndNodeFiles)
{
  Recorder rec;
  rec.dir = dir.path();
  tagdbEngineStrBlb engine;
  engine.informOnFileAccess(&rec);
  ASSERT_EQ(Ok, engine.open(P().c_str()));
  // Starting the store directly shows the state before any commit: the root exists, but there is
  // no control file or node file yet.
  EXPECT_EQ(Reloaded, engine.currentStore()->start()) << "creates the root holding 1";
  EXPECT_EQ((Files{{"S", Int32(1)}}), Files_());
  ASSERT_EQ(Ok, engine.start(NoLock));
  // Preset to something other than null, so that the null found below proves that get() cleared it
  // for the missing key.
  const char* text = "untouched";
  EXPECT_EQ(Ok, engine.get("a", text));
  EXPECT_EQ(nullptr, text);
  ASSERT_EQ(Ok, engine.set("a", "x"));
  // Drops what opening and starting reported, so that the list below holds the accesses of the
  // commit alone.
  rec.seen.clear();
  ASSERT_EQ(Ok, engine.commit());

  // Lengths of keys and records count the closing zero byte, hence 02000000 for the single letter
  // "a".
  const Files expected = {
      {"S", Int32(2)},
      {"S-x-2", Control({2})},
      // leaf, depth 1, two entries: "a" -> "x\0", then the end entry (null key, null record)
      {"S-0-2", Hex("01000000 01000000 02000000  02000000 6100 02000000 7800  ffffffff ffffffff")},
  };
  EXPECT_EQ(expected, Files_());
  // The root is read once more to make sure no other writer committed meanwhile.
  const std::vector<std::pair<std::string, int>> heard = {{"S", 0}, {"S-0-2", 1}, {"S-x-2", 1}, {"S", 1}};
  // The root is written last: until then it still names the previous version, so an interrupted
  // commit leaves the old tree in force.
  EXPECT_EQ(heard, rec.seen);

  // A transaction that changes nothing touches no file, not even the root.
  ASSERT_EQ(Ok, engine.start(NoLock));
  ASSERT_EQ(Ok, engine.get("a", text));
  EXPECT_STREQ("x", text);
  ASSERT_EQ(Ok, engine.set("b", "y"));
  // A successful abort answers Aborted, which is turned into Ok for the assertion.
  ASSERT_EQ(Ok, engine.tagdbEngineBase::abort() == Aborted ? Ok : Failure);
  ASSERT_EQ(Ok, engine.start(NoLock));
  rec.seen.clear();
  ASSERT_EQ(Ok, engine.commit());
  EXPECT_TRUE(rec.seen.empty());
  EXPECT_EQ(expected, Files_());
}

// Follows identifier 2 through its life: handed out by a split, marked free when its node empties,
// and handed out again by a later split.
TEST_F(TagdbStore, FreedIdentifierMarkIsWrittenAndTakenBack)
{
  tagdbEngineStrBlb engine(32, 3);
  ASSERT_EQ(Ok, engine.open(P().c_str()));
  ASSERT_EQ(Ok, engine.start(NoLock));
  for (const char* k : {"1", "2", "3"}) ASSERT_EQ(Ok, engine.set(k, "v"));
  ASSERT_EQ(Ok, engine.commit());
  // Root 0 -> (3, node 2), (null, node 1); node 2 holds 1, 2 and the record of 3.
  Files files = Files_();
  // Entries are indexed by node identifier: node 0 is at version 2, nodes 1 and 2 are at 1, so the
  // node files are S-0-2, S-1-1 and S-2-1.
  EXPECT_EQ(Control({2, 1, 1}), files["S-x-2"]);
  EXPECT_EQ(Hex("00000000 02000000 02000000  02000000 3300 0200000000000000  ffffffff 0100000000000000"),
            files["S-0-2"]);

  // Deleting every key of node 2 frees it: its key holder is its parent.
  ASSERT_EQ(Ok, engine.start(NoLock));
  tagdbStringKey k1("1"), k2("2"), k3("3");
  // Setting a null record deletes the key.
  for (tagdbStringKey* k : {&k1, &k2, &k3}) ASSERT_EQ(Ok, engine.tagdbEngineBase::set(*k, nullptr));
  ASSERT_EQ(Ok, engine.commit());
  files = Files_();
  // Node 2 was at version 1, so its mark is the next version, 2, negated. Node 1 was not touched
  // and keeps version 1 and its file.
  EXPECT_EQ(Control({3, 1, -2}), files["S-x-3"]);
  EXPECT_EQ(0u, files.count("S-2-1")) << "the freed node's file goes";
  EXPECT_EQ(0u, files.count("S-x-2"));

  // The next split takes identifier 2 again, at the version of its mark.
  ASSERT_EQ(Ok, engine.start(NoLock));
  for (const char* k : {"a", "b", "c"}) ASSERT_EQ(Ok, engine.set(k, "v"));
  ASSERT_EQ(Ok, engine.commit());
  files = Files_();
  // The root node moves to version 4, node 1 is rewritten and goes from 1 to 2, and node 2 comes
  // back at the 2 its mark held.
  EXPECT_EQ(Control({4, 2, 2}), files["S-x-4"]);
  EXPECT_EQ(1u, files.count("S-2-2"));
  // These are S, S-x-4, S-0-4, S-1-2 and S-2-2; a larger count would mean that an older version
  // was left behind.
  EXPECT_EQ((Files::size_type)5, files.size()) << "root, control and three node files";
}

TEST_F(TagdbStore, AbortRemovesExactlyWhatItWrote)
{
  // A node cache of 1 writes dirty nodes while the transaction runs.
  tagdbEngineStrBlb engine(1, 3);
  ASSERT_EQ(Ok, engine.open(P().c_str()));
  ASSERT_EQ(Ok, engine.start(NoLock));
  ASSERT_EQ(Ok, tagdbtest::WriteGeneration(engine, 1));
  ASSERT_EQ(Ok, engine.commit());
  const Files before = Files_();

  ASSERT_EQ(Ok, engine.start(NoLock));
  ASSERT_EQ(Ok, tagdbtest::WriteGeneration(engine, 2));
  // Without this the test could pass for nothing: if no file had been written before the abort,
  // there would be nothing to remove.
  EXPECT_GT(Files_().size(), before.size()) << "evictions wrote node files";
  EXPECT_EQ(Aborted, engine.tagdbEngineBase::abort());
  EXPECT_EQ(before, Files_());
  ASSERT_EQ(Ok, engine.start(NoLock));
  // The same engine reads here, so this also shows that no node of generation 2 survived in its
  // cache.
  EXPECT_EQ(1, tagdbtest::ReadGeneration(engine));
}

// Fails one step of replacing the root per row and expects the commit to abort with the old tree
// intact, both in the files and in the running engine.
TEST_F(TagdbStore, FailedRootWriteWithGoodRecoveryKeepsTheOldTree)
{
  // One failing step: fail picks the operation, and report is the end of the message expected in
  // the abend log.
  struct Row {
    const char* name;
    std::function<bool(const tagdbtest::OpRecord&)> fail;
    const char* report;
  };
  // The root of S is replaced through a temporary "S-r-..." file.
  auto isRootTemp = [](const std::string& p) { return p.find("/S-r-") != std::string::npos; };
  // Writes and syncs are narrowed to the temporary root because node and control files are written
  // in the same commit. A failed create is reported as a failed open, while the later steps are
  // all reported when the root file is closed.
  const Row rows[] = {
      {"create", [=](const tagdbtest::OpRecord& o) { return o.op == Op::Create; }, "open root file"},
      {"write", [=](const tagdbtest::OpRecord& o) { return o.op == Op::Write && isRootTemp(o.path); },
       "close root file"},
      {"sync", [=](const tagdbtest::OpRecord& o) { return o.op == Op::Sync && isRootTemp(o.path); },
       "close root file"},
      {"rename", [=](const tagdbtest::OpRecord& o) { return o.op == Op::Rename; }, "close root file"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    kostest::TempDir sub;
    const std::string path = sub.File("S");
    tagdbEngineStrBlb engine(32, 3, tagdbtest::FaultFile::newInstance);
    ASSERT_EQ(Ok, engine.open(path.c_str()));
    ASSERT_EQ(Ok, engine.start(NoLock));
    ASSERT_EQ(Ok, tagdbtest::WriteGeneration(engine, 1));
    ASSERT_EQ(Ok, engine.commit());
    const Files before = Snapshot(sub.path());

    ASSERT_EQ(Ok, engine.start(NoLock));
    ASSERT_EQ(Ok, tagdbtest::WriteGeneration(engine, 2));
    bool failed = false;
    // The assignment inside the condition makes the hook fire once: the first matching operation
    // fails and everything after it succeeds, including the clean-up that the abort needs.
    Faults().fail = [&](const tagdbtest::OpRecord& o) { return !failed && (failed = r.fail(o)); };
    tagdbtest::AbendLog log;
    EXPECT_EQ(Aborted, engine.commit());
    EXPECT_NE(std::string::npos, log.added().find(std::string("Tagdb::S::commit::") + r.report)) << log.added();
    // Cleared before the next commit, and before the locals it captures by reference go out of
    // scope.
    Faults().fail = nullptr;
    // The old files stand as they were; the new control file S-x-3 stays behind.
    Files after = Snapshot(sub.path());
    // Takes the leftover out of the snapshot while checking that it was there, so that the rest
    // can be compared as a whole. The equality then also proves that the node files of generation
    // 2 were removed.
    EXPECT_EQ(1u, after.erase("S-x-3"));
    EXPECT_EQ(before, after);
    ASSERT_EQ(Ok, engine.start(NoLock));
    EXPECT_EQ(1, tagdbtest::ReadGeneration(engine));
    // Leftovers do not disturb the next commit.
    ASSERT_EQ(Ok, tagdbtest::WriteGeneration(engine, 2));
    ASSERT_EQ(Ok, engine.commit());
    // A new engine has an empty cache and must find generation 2 in the files.
    tagdbEngineStrBlb fresh(32, 3);
    fresh.open(path.c_str());
    ASSERT_EQ(Ok, fresh.start(NoLock));
    EXPECT_EQ(2, tagdbtest::ReadGeneration(fresh));
  }
}

// Starting a store creates a root when there is none. A root that exists but cannot be opened must
// not be taken for a missing one, or a fresh root holding 1 would replace the committed tree.
TEST_F(TagdbStore, RootIsCreatedOnlyWhenMissing)
{
  {
    tagdbEngineStrBlb engine(32, 3);
    engine.open(P().c_str());
    ASSERT_EQ(Ok, engine.start(NoLock));
    ASSERT_EQ(Ok, tagdbtest::WriteGeneration(engine, 1));
    ASSERT_EQ(Ok, engine.commit());
  }
  const Files before = Files_();
  // Opens of the root fail for another reason than its absence.
  Faults().fail = [&](const tagdbtest::OpRecord& o) { return o.op == Op::OpenRead && o.path == P(); };
  tagdbEngineStrBlb engine(32, 3, tagdbtest::FaultFile::newInstance);
  engine.open(P().c_str());
  tagdbtest::AbendLog log;
  EXPECT_EQ(Aborted, engine.start(NoLock)) << "an unreadable root is a failure, not an empty store";
  EXPECT_NE(std::string::npos, log.added().find("Tagdb::S::start::open root file"));
  EXPECT_EQ(before, Files_());
  Faults().fail = nullptr;
  // The failed start leaves nothing behind in the engine: once the root can be opened, the same
  // object starts normally.
  ASSERT_EQ(Ok, engine.start(NoLock));
  EXPECT_EQ(1, tagdbtest::ReadGeneration(engine));
}

// A creator that finds the root made (and even committed) by another process
// between its look and its own root keeps that root, with the rename that
// refuses to replace and, where the file system answers it with EINVAL, with
// a hard link.
TEST_F(TagdbStore, LateCreatorKeepsTheRootThatAppeared)
{
  for (const bool linkOnly : {false, true}) {
    SCOPED_TRACE(linkOnly ? "rename refused with EINVAL" : "rename without replacing");
    kostest::TempDir sub;
    const std::string path = sub.File("S");
    Faults().reset();
    Faults().noReplaceRenameUnsupported = linkOnly;
    bool raced = false;
    // The first Create is the moment after the engine found no root and before it puts its own in
    // place. The hook lets the other engine finish a whole commit there and then returns false, so
    // the operation itself goes on.
    Faults().fail = [&](const tagdbtest::OpRecord& o) {
      if (o.op == Op::Create && !raced) {
        raced = true;
        tagdbEngineStrBlb other(32, 3);  // plain files: this hook does not see them
        other.open(path.c_str());
        EXPECT_EQ(Ok, other.start(NoLock));
        EXPECT_EQ(Ok, tagdbtest::WriteGeneration(other, 1));
        EXPECT_EQ(Ok, other.commit());
      }
      return false;
    };
    tagdbEngineStrBlb engine(32, 3, tagdbtest::FaultFile::newInstance);
    engine.open(path.c_str());
    ASSERT_EQ(Ok, engine.start(NoLock));
    // Guards against a run in which the hook never fired and no race took place.
    EXPECT_TRUE(raced);
    EXPECT_EQ(1, tagdbtest::ReadGeneration(engine)) << "the committed store was not emptied";
    bool linked = false;
    // The recorded operations show which way was taken: a link appears exactly when the rename was
    // refused.
    for (const tagdbtest::OpRecord& o : Faults().ops) linked |= o.op == Op::Link;
    EXPECT_EQ(linkOnly, linked);
    for (const auto& [name, bytes] : Snapshot(sub.path())) EXPECT_EQ(std::string::npos, name.find("-r-")) << name;

    // On a new store the link makes the root, and commits replace it as usual.
    kostest::TempDir fresh;
    const std::string p2 = fresh.File("S");
    Faults().fail = nullptr;
    // The rename setting from the top of the round still applies, so a new store is created in
    // both ways.
    tagdbEngineStrBlb second(32, 3, tagdbtest::FaultFile::newInstance);
    second.open(p2.c_str());
    ASSERT_EQ(Ok, second.start(NoLock));
    EXPECT_EQ((Files{{"S", Int32(1)}}), Snapshot(fresh.path()));
    ASSERT_EQ(Ok, tagdbtest::WriteGeneration(second, 2));
    ASSERT_EQ(Ok, second.commit());
    tagdbEngineStrBlb reader(32, 3);
    reader.open(p2.c_str());
    ASSERT_EQ(Ok, reader.start(NoLock));
    EXPECT_EQ(2, tagdbtest::ReadGeneration(reader));
  }
}

// Processes that create the same new store at once, where renames cannot
// refuse to replace: every start succeeds and one root stands, no temporary left.
TEST_F(TagdbStore, ConcurrentCreatorsWithoutNoReplaceRenameEndWithOneRoot)
{
  const std::string writer = tagdbtest::HelperPath("tagdb_store_writer");
  // How far the two processes overlap is up to the scheduler, so several rounds give the race more
  // chances to happen.
  for (int round = 0; round < 8; ++round) {
    kostest::TempDir sub;
    const std::string path = sub.File("S");
    const int a = tagdbtest::Spawn({writer, "create", path});
    // Both are started before either is waited for; tagdbtest::Run would wait for the first and
    // leave no overlap.
    const int b = tagdbtest::Spawn({writer, "create", path});
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    for (int pid : {a, b}) {
      const int status = tagdbtest::Wait(pid);
      // In "create" mode the helper exits with 0 only when the start succeeded and the store reads
      // as generation 0.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << ": " << status;
    }
    EXPECT_EQ((Files{{"S", Int32(1)}}), Snapshot(sub.path())) << "round " << round;
  }
}

namespace {

// Eight bytes, low byte first, as used for node identifiers and the node count. Id(3) is 03 and
// seven zero bytes, and Id(-1) is eight bytes of ff.
std::string Id(long long v)
{
  std::string out;
  for (int i = 0; i < 8; ++i) out += static_cast<char>((static_cast<unsigned long long>(v) >> (8 * i)) & 0xff);
  return out;
}

}  // namespace

// Order 3 with the keys 1, 2, 3: root S-0-2 -> (3, node 2), (null, node 1);
// leaf S-2-1 holds 1, 2 and the record of 3; leaf S-1-1 the end entry.
TEST_F(TagdbStore, BadFilesFailCleanlyAndStayUntouched)
{
  // Kind 1 and depth 1, the start of a leaf; the entry count is left for each row to add.
  const std::string leaf = Hex("01000000 01000000");
  // One entry, "1" -> "v", with both lengths counting the closing zero byte.
  const std::string entry = Hex("02000000 3100 02000000 7600");
  // A row replaces the whole content of one file of a good store with bytes.
  struct Row {
    const char* name;
    const char* file;
    std::string bytes;
    bool startFails;  // else the get of "1" fails
  };
  // Control rows give the count, then the versions of nodes 0, 1 and 2, so "child id free" marks
  // node 2, which the search for "1" must enter. Some lengths overrun the file: ffffff00 is
  // 16777215 read low byte first, and the short record announces 9 bytes where 2 follow.
  const Row rows[] = {
      {"empty root", "S", "", true},
      {"short root", "S", Hex("0200"), true},
      {"root naming a missing control file", "S", Int32(9), true},
      {"root holding 0", "S", Int32(0), true},
      {"root longer than its integer", "S", Int32(2) + Hex("00"), true},
      {"control file longer than its table", "S-x-2", Id(3) + Int32(2) + Int32(1) + Int32(1) + Hex("00"), true},
      {"node version 0", "S-x-2", Id(3) + Int32(2) + Int32(0) + Int32(1), true},
      {"free mark without a version", "S-x-2", Id(3) + Int32(2) + Int32(1) + Int32(INT32_MIN), true},
      {"negative node count", "S-x-2", Id(-1) + Int32(2) + Int32(1) + Int32(1), true},
      {"oversized node count", "S-x-2", Id(1000000) + Int32(2) + Int32(1) + Int32(1), true},
      {"control file cut short", "S-x-2", Id(3) + Int32(2) + Int32(1), true},
      {"free root", "S-x-2", Id(3) + Int32(-2) + Int32(1) + Int32(1), true},
      {"node count 0", "S-2-1", leaf + Int32(0), false},
      {"node count 2049", "S-2-1", leaf + Int32(2049) + entry, false},
      {"node depth 0", "S-2-1", Hex("01000000 00000000 01000000") + entry, false},
      {"node kind 7", "S-2-1", Hex("07000000 01000000 01000000") + entry, false},
      {"leaf above depth 1", "S-2-1", Hex("01000000 02000000 01000000") + entry, false},
      {"key longer than the file", "S-2-1", leaf + Int32(1) + Hex("ffffff00 3100"), false},
      {"record cut short", "S-2-1", leaf + Int32(1) + Hex("02000000 3100 09000000 7600"), false},
      {"child id out of range", "S-0-2",
       Hex("00000000 02000000 02000000 02000000 3300") + Id(9) + Hex("ffffffff") + Id(1), false},
      {"child id of the root", "S-0-2",
       Hex("00000000 02000000 02000000 02000000 3300") + Id(0) + Hex("ffffffff") + Id(1), false},
      {"child id free", "S-x-2", Id(3) + Int32(2) + Int32(1) + Int32(-1), false},
      {"child at the parent's depth", "S-0-2",
       Hex("00000000 03000000 02000000 02000000 3300") + Id(2) + Hex("ffffffff") + Id(1), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    kostest::TempDir sub;
    const std::string path = sub.File("S");
    {
      tagdbEngineStrBlb engine(32, 3);
      engine.open(path.c_str());
      ASSERT_EQ(Ok, engine.start(NoLock));
      for (const char* k : {"1", "2", "3"}) ASSERT_EQ(Ok, engine.set(k, "v"));
      ASSERT_EQ(Ok, engine.commit());
    }
    // Makes sure that the row damages a file the store really uses, since writing to a wrong name
    // would just add an unrelated file.
    ASSERT_EQ(1u, Snapshot(sub.path()).count(r.file));
    ASSERT_TRUE(kostest::WriteFile(sub.File(r.file), r.bytes));
    const Files before = Snapshot(sub.path());
    tagdbEngineStrBlb engine(32, 3);
    engine.open(path.c_str());
    // Created after the good commit, so that it collects just the reports about the damaged file.
    tagdbtest::AbendLog log;
    const Status started = engine.start(NoLock);
    const char* text = nullptr;
    const Status got = started == Ok ? engine.get("1", text) : Failure;
    const std::string reports = log.added();
    if (r.startFails) {
      EXPECT_EQ(Aborted, started);
    } else {
      // Start reads the root and the control file but no node, so a damaged node shows up only
      // when get() descends to it.
      EXPECT_EQ(Ok, started);
      EXPECT_EQ(Failure, got);
    }
    EXPECT_NE(std::string::npos, reports.find("Tagdb::")) << reports;
    // A failed load must not repair, replace or remove anything.
    EXPECT_EQ(before, Snapshot(sub.path()));
  }
}

// Both engines start from the same root, then a commits first. The root has then moved on from the
// version b built on, and committing b would lose the work of a.
TEST_F(TagdbStore, SecondWriterOnAStaleTreeFailsAtPrepare)
{
  tagdbEngineStrBlb a(32, 3), b(32, 3);
  a.open(P().c_str());
  b.open(P().c_str());
  ASSERT_EQ(Ok, a.start(NoLock));
  ASSERT_EQ(Ok, b.start(NoLock));
  ASSERT_EQ(Ok, tagdbtest::WriteGeneration(a, 1));
  ASSERT_EQ(Ok, tagdbtest::WriteGeneration(b, 2));
  ASSERT_EQ(Ok, a.commit());
  tagdbtest::AbendLog log;
  EXPECT_EQ(Failure, b.currentStore()->start()) << "no reload under uncommitted changes";
  EXPECT_EQ(Aborted, b.commit());
  EXPECT_NE(std::string::npos, log.added().find("another writer"));
  // The abort dropped the changes of b, so this start may reload and finds the tree of a.
  ASSERT_EQ(Ok, b.start(NoLock));
  EXPECT_EQ(1, tagdbtest::ReadGeneration(b));
}

TEST_F(TagdbStore, StoreWrittenWithForceSwapDoesNotReadWithout)
{
  // The variable is set for the child process alone, so the engine below runs without it.
  const int status = tagdbtest::Run({tagdbtest::HelperPath("tagdb_store_writer"), "write", P(), "1", "-1", "32", "3"},
                                    nullptr, {"tagdbForceSwap=1"});
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Version 2 with its high byte first. Read low byte first it is 33554432, which names a control
  // file that does not exist.
  EXPECT_EQ(Hex("00000002"), kostest::ReadFile(P()));
  const Files before = Files_();
  tagdbEngineStrBlb engine(32, 3);
  engine.open(P().c_str());
  tagdbtest::AbendLog log;
  EXPECT_EQ(Aborted, engine.start(NoLock));
  EXPECT_NE(std::string::npos, log.added().find("Tagdb::S::start::tryload"));
  EXPECT_EQ(before, Files_());
}

TEST_F(TagdbStore, ReaderSeesAnotherProcessCommitAtItsNextStart)
{
  const std::string writer = tagdbtest::HelperPath("tagdb_store_writer");
  // True when the helper process committed generation g and exited with 0; the -1 tells it not to
  // kill itself.
  auto commitIn = [&](int g) {
    const int status = tagdbtest::Run({writer, "write", P(), std::to_string(g), "-1", "32", "3"});
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  ASSERT_TRUE(commitIn(1));
  // A node cache of 1: the reader keeps only one node and loads the others again.
  tagdbEngineStrBlb reader(1, 3);
  reader.open(P().c_str());
  tagdbStore* store = reader.currentStore();
  // The first start has nothing loaded yet and so answers Reloaded; the later one does so because
  // the root has changed.
  ASSERT_EQ(Reloaded, store->start());
  ASSERT_EQ(Ok, reader.start(NoLock));
  EXPECT_EQ(1, tagdbtest::ReadGeneration(reader));
  ASSERT_EQ(Ok, reader.commit());

  ASSERT_TRUE(commitIn(2));
  EXPECT_EQ(Reloaded, store->start());
  ASSERT_EQ(Ok, reader.start(NoLock));
  EXPECT_EQ(2, tagdbtest::ReadGeneration(reader));

  // Inside the reader's transaction the writer commits again and removes the
  // node files of generation 2: the next load finds its file gone, reloads
  // and reads the new version.
  ASSERT_TRUE(commitIn(3));
  // Taken after the other process committed, so that the difference below counts just the reload
  // forced by the missing node file.
  const unsigned reloads = store->reloads();
  EXPECT_EQ(3, tagdbtest::ReadGeneration(reader));
  // One reload is enough: the new control file gives the current versions, and the remaining nodes
  // load from them.
  EXPECT_EQ(reloads + 1, store->reloads());
  ASSERT_EQ(Ok, reader.commit());
}
