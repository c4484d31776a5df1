/*
 * Exercises the string engine on stores in temporary directories: the status a call gives in each
 * state, what a commit leaves on disk when a rename fails, and what a reader sees after another
 * process has committed. Calls follow the order the engine expects: open, activate, start, get or
 * set, then commit or abort. Failures are injected through the process-wide Faults() controls, and
 * whole store contents are checked by generation number with WriteGeneration and ReadGeneration.
 */
#include <gtest/gtest.h>

#include <functional>

#include "KOSTestTempDir.h"
#include "TagdbFaultFile.h"
#include "TagdbGenerations.h"
#include "TagdbTestSupport.h"
#include "tagdbEngine.h"
#include "tagdbItr.h"
#include "tagdbStore.h"

using namespace Tagdb;
using tagdbtest::Faults;
using tagdbtest::Op;
using tagdbtest::OpRecord;
using tagdbtest::Snapshot;

namespace {

class TagdbEngine : public ::testing::Test {
 protected:
  // The controls outlive a test, so a hook left behind would act on the next test's files and hold
  // references to locals that are gone.
  void SetUp() override { Faults().reset(); }
  void TearDown() override { Faults().reset(); }
  kostest::TempDir dir;
};

}  // namespace

// The steps build on one another: an expected status depends on the stores, the active store and
// the transaction left by the lines above, so a moved line changes the result.
TEST_F(TagdbEngine, StatusTable)
{
  tagdbEngineStrBlb db(32, 512);
  const char* text = nullptr;
  EXPECT_EQ(NoStore, db.start(NoLock));
  EXPECT_EQ(NoStore, db.commit());
  EXPECT_EQ(NoStore, db.set("k", "v"));
  for (int i = 0; i < 16; ++i) ASSERT_EQ(Ok, db.open(dir.File("S" + std::to_string(i)).c_str()));
  EXPECT_EQ(Failure, db.open(dir.File("S16").c_str()));
  EXPECT_EQ(16, db.storeCount());

  // The failed activate leaves no store active, so start answers NoStore although sixteen stores
  // are open.
  EXPECT_EQ(NoStore, db.activate(dir.File("unknown").c_str(), 3));
  EXPECT_EQ(NoStore, db.start(NoLock));
  EXPECT_EQ(3, db.order()) << "the order is taken even without a store";
  const KOSUnicodeString s0 = dir.File("S0").c_str();
  // Orders 2 and 4096 are not taken over, yet activate still answers Ok and the earlier 3 stays;
  // 2048 further down is taken.
  for (int order : {2, 4096}) {
    EXPECT_EQ(Ok, db.activate(s0, order));
    EXPECT_EQ(3, db.order());
  }
  EXPECT_EQ(Ok, db.activate(s0, 2048));
  EXPECT_EQ(2048, db.order());

  tagdbStringKey k("k");
  tagdbRecord* rec = nullptr;
  // The qualified call reaches the base get, which keeps the exact status that the facade loses.
  EXPECT_EQ(NoTransaction, db.tagdbEngineBase::get(k, rec));
  EXPECT_EQ(Failure, db.get("k", text)) << "the byte facade turns every failure into 1";
  EXPECT_EQ(NoTransaction, db.set("k", "v"));  // the record is released (LeakSanitizer)
  EXPECT_EQ(NoTransaction, db.tagdbEngineBase::abort());
  EXPECT_EQ(Ok, db.hasNormalyEnded());
  EXPECT_EQ(Ok, db.start(NoLock));
  EXPECT_EQ(Ok, db.start(NoLock)) << "joins the running transaction";
  EXPECT_EQ(Failure, db.hasNormalyEnded());
  // A missing key is no error: get answers Ok with a null text, so callers must test both.
  EXPECT_EQ(Ok, db.get("k", text));
  EXPECT_EQ(nullptr, text);
  tagdbStringKey absent("absent");
  // A null record removes the key, and removing one that is absent is Ok.
  EXPECT_EQ(Ok, db.tagdbEngineBase::set(absent, nullptr));
  EXPECT_EQ(Ok, db.set("k", "v"));
  EXPECT_EQ(Ok, db.commit());
  // Two starts were ended by one commit, so joining a transaction does not nest.
  EXPECT_EQ(NoTransaction, db.commit());

  // close inside a transaction discards it.
  EXPECT_EQ(Ok, db.start(NoLock));
  EXPECT_EQ(Ok, db.set("k", "changed"));
  EXPECT_EQ(Ok, db.close());
  EXPECT_EQ(0, db.storeCount());
  EXPECT_EQ(NoStore, db.start(NoLock));
  // close dropped all stores, so S0 is opened again to show that the committed "v" survived and
  // "changed" did not.
  db.open(s0);
  ASSERT_EQ(Ok, db.start(NoLock));
  EXPECT_EQ(Ok, db.get("k", text));
  EXPECT_STREQ("v", text);
}

// Store 2 of 3 cannot switch its root: stores 0 to 2 are recovered and the
// commit aborts (7); a failed recovery as well gives 8.
TEST_F(TagdbEngine, CommitRecoversEveryStoreWhenOneRootFails)
{
  struct Row {
    const char* name;
    bool failRecovery;
  };
  for (const Row& r : {Row{"recovered", false}, Row{"recovery fails", true}}) {
    SCOPED_TRACE(r.name);
    kostest::TempDir sub;
    const std::string paths[3] = {sub.File("A"), sub.File("B"), sub.File("C")};
    tagdbEngineStrBlb db(32, 3, tagdbtest::FaultFile::newInstance);
    for (const std::string& p : paths) db.open(p.c_str());
    // activate chooses the store that the sets go to, so one transaction spans all three. A failed
    // ASSERT leaves only this lambda, not the test.
    auto writeAll = [&](int g) {
      for (const std::string& p : paths) {
        db.activate(p.c_str(), 0);
        ASSERT_EQ(Ok, tagdbtest::WriteGeneration(db, g));
      }
    };
    ASSERT_EQ(Ok, db.start(NoLock));
    writeAll(1);
    ASSERT_EQ(Ok, db.commit());
    const auto before = Snapshot(sub.path());
    ASSERT_EQ(Ok, db.start(NoLock));
    writeAll(2);
    int renamesOfB = 0, renamesOfC = 0;
    // Only renames onto a store's own path count. C's first one is its switch and fails after A
    // and B have switched, which forces the recovery.
    Faults().fail = [&](const OpRecord& o) {
      if (o.op != Op::Rename) return false;
      if (o.path == paths[2]) return ++renamesOfC == 1;
      // B's second rename is its recovery.
      return r.failRecovery && o.path == paths[1] && ++renamesOfB == 2;
    };
    const Status st = db.commit();
    // Cleared before the abort and the engine's destructor can reach it, since the hook refers to
    // counters that die with this loop pass.
    Faults().fail = nullptr;
    if (!r.failRecovery) {
      EXPECT_EQ(Aborted, st);
      // Every old file stands; of the new ones only the control files stay.
      auto after = Snapshot(sub.path());
      // erase returns the number of entries removed, so 1 proves that the control file exists, and
      // taking it out lets the two snapshots compare equal.
      for (const char* control : {"A-x-3", "B-x-3", "C-x-3"}) EXPECT_EQ(1u, after.erase(control));
      EXPECT_EQ(before, after);
    } else {
      EXPECT_EQ(RecoverFailed, st);
      EXPECT_TRUE(db.active()) << "the transaction stays active";
      EXPECT_EQ(Aborted, db.tagdbEngineBase::abort());
    }
    // A second engine on plain files reads what is on disk, not what db holds in memory.
    tagdbEngineStrBlb fresh(32, 3);
    for (const std::string& p : paths) fresh.open(p.c_str());
    ASSERT_EQ(Ok, fresh.start(NoLock));
    // A was recovered and C did not switch, so both hold 1; B keeps 2 when its recovery rename
    // failed.
    const int expected[3] = {1, r.failRecovery ? 2 : 1, 1};
    for (int i = 0; i < 3; ++i) {
      fresh.activate(paths[i].c_str(), 0);
      EXPECT_EQ(expected[i], tagdbtest::ReadGeneration(fresh)) << paths[i];
    }
  }
}

TEST_F(TagdbEngine, ReaderProcessSeesEachCommitOfAWriterProcess)
{
  const std::string writer = tagdbtest::HelperPath("tagdb_store_writer");
  const std::string path = dir.File("S");
  tagdbEngineStrBlb reader(2, 3);
  reader.open(path.c_str());
  reader.open((path + ".1").c_str());
  // The empty prefix matches every key, so this walks both stores whole and joins them as
  // "key=value;" text.
  auto content = [&]() {
    std::string all;
    for (const std::string& p : {path, path + ".1"}) {
      reader.activate(p.c_str(), 0);
      tagdbItrStrBlb itr(reader, "");
      int found = 0;
      while (itr.next(found) == Ok && found) {
        const char* text = nullptr;
        itr.get(text);
        all += std::string(itr.getKey()->getString()) + "=" + (text ? text : "") + ";";
      }
    }
    return all;
  };
  std::string previous;
  for (int g = 1; g <= 3; ++g) {
    std::string dump;
    const int status = tagdbtest::Run({writer, "write", path, std::to_string(g), "-1", "2", "3", "2"});
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Starting the stores one by one shows that each noticed the other process's commit; the
    // engine's own start below answers plain Ok.
    ASSERT_EQ(Reloaded, reader.store(0)->start());
    ASSERT_EQ(Reloaded, reader.store(1)->start());
    ASSERT_EQ(Ok, reader.start(NoLock));
    const std::string now = content();
    EXPECT_NE(previous, now);
    EXPECT_NE(std::string::npos, now.find("gen=" + std::to_string(g) + ";"));
    for (int i = 0; i < 2; ++i) {
      reader.activate(i ? (path + ".1").c_str() : path.c_str(), 0);
      EXPECT_EQ(g, tagdbtest::ReadGeneration(reader));
    }
    // Ends the read transaction, so that the next pass starts afresh and can notice the next
    // commit.
    ASSERT_EQ(Ok, reader.commit());
    previous = now;
  }
}
