// Node files damaged in every field, for the three key kinds: get, set and
// iterator walks answer 1, never a fatal check, a wrong result or an endless
// walk, and no file of the store changes.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "KOSTestTempDir.h"
#include "TagdbTestSupport.h"
#include "tagdbBlobKey.h"
#include "tagdbBlobRecord.h"
#include "tagdbEngineBase.h"
#include "tagdbFixedSizeBlobKey.h"
#include "tagdbItrBase.h"
#include "tagdbLocalFile.h"
#include "tagdbStore.h"
#include "tagdbStringKey.h"

using namespace Tagdb;
using tagdbtest::Int32;

namespace {

// A key kind: its reader, heap key number n (increasing with n), its file
// form, and a prefix that matches every key.
struct Kind {
  const char* name;
  KeyReader reader;
  std::function<tagdbKey*(int)> make;
  // Must equal the stored key byte for byte, length field included, because the test compares it
  // with the key found in the leaf and writes it into damaged files.
  std::function<std::string(int)> item;
  std::function<tagdbKey*()> everything;
};

// Zero padding makes text order follow number order: 90 gives "0090", which sorts before "0100",
// while "90" would sort after "100". Four digits suffice up to 9999, the largest number used here.
std::string Digits(int n)
{
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04d", n);
  return buf;
}

// The high byte goes first, so comparing byte by byte follows the number: 10 is 00 0a and 400 is
// 01 90.
std::string Pair(int n) { return std::string{static_cast<char>(n >> 8), static_cast<char>(n & 0xff)}; }

// Fourteen equal bytes and two that vary make exactly 16, so the order is decided by the last two
// bytes alone.
std::string Sixteen(int n) { return std::string(14, 'k') + Pair(n); }

// In file form the string's length includes its zero byte: "0010" is stored with length 5, while
// the blob kinds store just their 2 or 16 bytes.
const Kind Kinds[] = {
    {"string", &tagdbStringKey::newInstanceFromFile, [](int n) { return tagdbStringKey::newInstance(Digits(n).c_str()); },
     [](int n) { return Int32(5) + Digits(n) + std::string(1, '\0'); },
     [] { return tagdbStringKey::newInstance(""); }},
    {"blob", &tagdbBlobKey::newInstanceFromFile,
     [](int n) {
       const std::string b = Pair(n);
       return tagdbBlobKey::newInstance(b.data(), 2, CopyInline);
     },
     [](int n) { return Int32(2) + Pair(n); }, [] { return tagdbBlobKey::newInstance(nullptr, 0, CopyInline); }},
    {"fixed-size", &tagdbFixedSizeBlobKey::newInstanceFromFile,
     [](int n) { return tagdbFixedSizeBlobKey::newInstance(Sixteen(n).data(), 16); },
     [](int n) { return Int32(16) + Sixteen(n); }, [] { return tagdbFixedSizeBlobKey::newInstance(nullptr, 16); }},
};

// Keys 10, 20, ..., 400: gaps leave room for keys between neighbours.
constexpr int Keys = 40;
// The damage rows depend on this spacing: 1 and 9999 lie outside the stored numbers, and a stored
// number plus 5 is never itself stored.
int Number(int i) { return 10 * (i + 1); }

// A node file taken apart: every key and value item with its length field.
struct NodeFile {
  // The count is held apart from the vectors, so a row can make the header disagree with the
  // entries that follow it.
  int kind = 0, depth = 0, count = 0;
  std::vector<std::string> keys, values;
  std::string tail;  // bytes after the last entry

  // Follows the count and length fields without checking them, so it needs an intact file; the
  // test parses both files before it damages either.
  static NodeFile Parse(const std::string& iBytes)
  {
    NodeFile n;
    size_t at = 0;
    // Both lambdas advance the shared offset, so their calls must follow the order of the fields
    // in the file.
    auto int32 = [&] {
      std::int32_t v;
      std::memcpy(&v, iBytes.data() + at, 4);
      at += 4;
      return v;
    };
    auto item = [&] {
      const size_t from = at;
      const std::int32_t length = int32();
      // A length of 0 or -1 has no payload, so such an item is just its four length bytes.
      at += length > 0 ? static_cast<size_t>(length) : 0;
      return iBytes.substr(from, at - from);
    };
    n.kind = int32();
    n.depth = int32();
    n.count = int32();
    for (int i = 0; i < n.count; ++i) {
      n.keys.push_back(item());
      if (n.kind == 1) {
        n.values.push_back(item());
      } else {
        // Outside kind 1 a value has no length field: it is always 8 bytes, kept raw.
        n.values.push_back(iBytes.substr(at, 8));
        at += 8;
      }
    }
    n.tail = iBytes.substr(at);
    return n;
  }
  std::string bytes() const
  {
    // Fields are written as they stand, with no consistency check, which is what lets a damaged
    // node reach the disk.
    std::string out = Int32(kind) + Int32(depth) + Int32(count);
    for (size_t i = 0; i < keys.size(); ++i) out += keys[i] + values[i];
    return out + tail;
  }
};

}  // namespace

// For each key kind, builds a store, picks one leaf and its parent, then applies one damage at a
// time to an intact copy of the chosen file. Each row opens a new engine, so nodes cached by an
// earlier row cannot hide the damage.
TEST(TagdbDamagedNode, EveryDamageFailsCleanlyForEveryKeyKind)
{
  for (const Kind& kind : Kinds) {
    SCOPED_TRACE(kind.name);
    kostest::TempDir dir;
    const std::string path = dir.File("S");
    {
      // Order 3 spreads the 40 keys over several levels, which the search for an inner leaf needs.
      // The block ends this engine's life before the probe opens the store.
      tagdbEngineBase db(32, 3, tagdbLocalFile::newInstance);
      db.open(path.c_str(), kind.reader, &tagdbBlobRecord::newInstanceFromFile);
      ASSERT_EQ(Ok, db.start(NoLock));
      for (int i = 0; i < Keys; ++i) {
        tagdbKey* k = kind.make(Number(i));
        ASSERT_EQ(Ok, db.set(*k, tagdbBlobRecord::newInstance("v", 1, CopyInline)));
        k->release();
      }
      ASSERT_EQ(Ok, db.commit());
    }

    // A leaf with two keys below a parent that is neither the root nor on the
    // tree's edges: its keys have bounds on both sides.
    tagdbEngineBase probe(32, 3, tagdbLocalFile::newInstance);
    probe.open(path.c_str(), kind.reader, &tagdbBlobRecord::newInstanceFromFile);
    ASSERT_EQ(Ok, probe.start(NoLock));
    tagdbStore* store = probe.currentStore();
    std::string leafPath, parentPath;
    int target = -1, parentLast = -1;  // the leaf's first key, the parent's last
    // Leaves out four keys at either end, which lie near the tree's edges, and stops at the first
    // leaf that fits.
    for (int i = 4; i < Keys - 4 && target < 0; ++i) {
      tagdbKey* k = kind.make(Number(i));
      // Within this loop path is the descent from the root, one node and slot per level, and hides
      // the store's path of the same name.
      std::vector<tagdbNodeRef> path;
      tagdbId id = 0;
      int found = 0;
      for (;;) {
        tagdbNode* node;
        ASSERT_EQ(Ok, store->lookup(id, node));
        int pos;
        const tagdbNode::Value v = tagdbStore::lookup(node, k, 0, pos, found);
        path.emplace_back(node, pos);
        if (node->isLeaf()) break;
        // In an internal node the value found is the id of the child to visit next.
        id = v.id;
      }
      k->release();
      const tagdbNodeRef& leaf = path.back();
      const tagdbNodeRef& parent = path[path.size() - 2];
      // The size test comes first because the last condition reads the grandparent. A count of 3
      // means two keys and a last slot without one. Slot 1 of the parent gives the leaf a key on
      // either side, and a key in the grandparent's slot means the parent has an upper bound too.
      if (path.size() >= 3 && leaf._node->_count == 3 && leaf._index == 0 && parent._node->_count == 3 &&
          parent._index == 1 && path[path.size() - 3]._node->_key[path[path.size() - 3]._index]) {
        target = i;
        leafPath = store->currentNodePath(leaf._node->_id);
        parentPath = store->currentNodePath(parent._node->_id);
        for (int j = 0; j < Keys; ++j) {
          tagdbKey* candidate = kind.make(Number(j));
          // The node holds a key object, not its number, so the number is recovered by comparing
          // every stored key with it; one row needs it to build a larger key.
          if (candidate->compare(parent._node->_key[1]) == 0) parentLast = Number(j);
          candidate->release();
        }
      }
    }
    ASSERT_GE(target, 0) << "no inner leaf with two keys";
    ASSERT_GT(parentLast, 0);
    probe.close();

    const NodeFile leaf = NodeFile::Parse(kostest::ReadFile(leafPath));
    const NodeFile parent = NodeFile::Parse(kostest::ReadFile(parentPath));
    // An exact round trip proves that later differences in the file come from the damage alone.
    ASSERT_EQ(leaf.bytes(), kostest::ReadFile(leafPath));
    ASSERT_EQ(kind.item(Number(target)), leaf.keys[0]);
    const std::string missing = Int32(-1);
    struct Row {
      const char* name;
      bool inParent;
      std::function<void(NodeFile&)> damage;
    };
    // Slots 0 and 1 hold keys and slot 2 has none. Byte 4 is the first after the length field:
    // flipping '0' (0x30) with 0x7f gives 0x4f, far above the leaf's range, while 'k' (0x6b)
    // becomes 0x14, below it. Replacing only a record's length leaves its payload, so the bytes
    // behind it no longer line up. A count of 2 leaves the third entry as surplus bytes; a count
    // of 4 asks for an entry that is not there.
    const Row rows[] = {
        {"missing first key", false, [&](NodeFile& n) { n.keys[0] = missing; }},
        {"missing second key", false, [&](NodeFile& n) { n.keys[1] = missing; }},
        {"last slot with a key", false, [&](NodeFile& n) { n.keys[2] = kind.item(Number(target + 1) + 5); }},
        {"keys swapped", false, [&](NodeFile& n) { std::swap(n.keys[0], n.keys[1]); }},
        {"key repeated", false, [&](NodeFile& n) { n.keys[1] = n.keys[0]; }},
        {"flipped first key byte", false, [&](NodeFile& n) { n.keys[0][4] = static_cast<char>(n.keys[0][4] ^ 0x7f); }},
        {"key below the parent's bound", false, [&](NodeFile& n) { n.keys[0] = kind.item(1); }},
        {"key above the parent's bound", false, [&](NodeFile& n) { n.keys[1] = kind.item(9999); }},
        {"zero-length first key", false, [&](NodeFile& n) { n.keys[0] = Int32(0); }},
        {"last record length 0", false, [&](NodeFile& n) { n.values[1].replace(0, 4, Int32(0)); }},
        {"last record length -1", false, [&](NodeFile& n) { n.values[1].replace(0, 4, missing); }},
        {"record length beyond the file", false, [&](NodeFile& n) { n.values[0].replace(0, 4, Int32(1000)); }},
        {"byte after the last entry", false, [&](NodeFile& n) { n.tail = "x"; }},
        {"count one short", false, [&](NodeFile& n) { n.count = 2; }},
        {"count one over", false, [&](NodeFile& n) { n.count = 4; }},
        {"internal: missing first key", true, [&](NodeFile& n) { n.keys[0] = missing; }},
        {"internal: last slot with a key", true, [&](NodeFile& n) { n.keys[2] = kind.item(parentLast + 5); }},
        {"internal: keys swapped", true, [&](NodeFile& n) { std::swap(n.keys[0], n.keys[1]); }},
        {"internal: key above the parent's bound", true, [&](NodeFile& n) { n.keys[1] = kind.item(9999); }},
        {"internal: byte after the last entry", true, [&](NodeFile& n) { n.tail = "x"; }},
    };
    for (const Row& r : rows) {
      SCOPED_TRACE(r.name);
      NodeFile damaged = r.inParent ? parent : leaf;
      r.damage(damaged);
      const std::string& file = r.inParent ? parentPath : leafPath;
      ASSERT_TRUE(kostest::WriteFile(file, damaged.bytes()));
      // Taken after the damage is written, so it shows only changes made by the engine.
      const auto before = tagdbtest::Snapshot(dir.path());
      {
        tagdbEngineBase db(32, 3, tagdbLocalFile::newInstance);
        db.open(path.c_str(), kind.reader, &tagdbBlobRecord::newInstanceFromFile);
        // Starting still succeeds: the damage shows up once an operation reaches the node.
        ASSERT_EQ(Ok, db.start(NoLock));
        tagdbKey* k = kind.make(Number(target));
        tagdbRecord* rec = nullptr;
        EXPECT_EQ(Failure, db.get(*k, rec));
        EXPECT_EQ(Failure, db.set(*k, tagdbBlobRecord::newInstance("w", 1, CopyInline)));
        EXPECT_EQ(Failure, db.set(*k, nullptr));
        k->release();
        tagdbItrBase itr(&db, kind.everything());
        // The step limit of 400, ten times the number of keys, ends a walk that circles.
        int found = 0, steps = 0;
        Status st;
        while ((st = itr.next(found)) == Ok && found && steps < 10 * Keys) ++steps;
        // Entries ahead of the damaged node may be returned, but the walk must end in a failure,
        // not in a normal end that hides lost keys.
        EXPECT_EQ(Failure, st) << "after " << steps << " entries";
        EXPECT_EQ(Ok, db.commit()) << "nothing was changed";
      }
      EXPECT_TRUE(before == tagdbtest::Snapshot(dir.path())) << "a file of the store changed";
      // Puts the intact bytes back, so the next row meets its own damage only.
      ASSERT_TRUE(kostest::WriteFile(file, (r.inParent ? parent : leaf).bytes()));
    }
  }
}
