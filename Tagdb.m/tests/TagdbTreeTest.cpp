/*
 * Checks a key tree kept in files, both the shape of its nodes and what callers read back, mostly
 * at order 3 so that a few keys already split nodes. Tests change keys through an engine or an
 * iterator inside a transaction, in the order open, start, set, commit. Walk reads the nodes
 * straight from the engine's current store and so shows entries without a record too, while Visit
 * goes through an iterator, which skips them. Where lasting results matter, a second engine opens
 * the same path after the commit.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>

#include "KOSTestTempDir.h"
#include "TagdbTestSupport.h"
#include "tagdbEngine.h"
#include "tagdbItr.h"
#include "tagdbStore.h"

using namespace Tagdb;
using tagdbtest::Hex;
using tagdbtest::Int32;

namespace {

// Zero padding makes text order equal number order from 0 to 999: 7 gives "007", which sorts
// before "010", while a bare "7" would sort after "10".
std::string Name(int i)
{
  char buf[8];
  std::snprintf(buf, sizeof buf, "%03d", i);
  return buf;
}

// The cast is unchecked, so this serves only nodes of engines with string keys. A null key reads
// as "_", a name no test stores.
std::string Text(tagdbKey* k) { return k ? static_cast<tagdbStringKey*>(k)->getString() : "_"; }

// A leaf does not hold the key of its last entry; that key sits in the nearest ancestor that has
// one for this path. keys joins both places and runs parallel to records.
struct Leaf {
  tagdbId id;
  std::vector<std::string> keys;  // the last one from the key holder ("_" for none)
  std::vector<bool> records;
  bool holderIsParent;
};

// Every leaf in key order, with the key its holder keeps for its last entry.
void Walk(tagdbStore* iStore, tagdbId iId, const std::string& iHolder, bool iHolderIsParent, std::vector<Leaf>& oLeaves)
{
  tagdbNode* node;
  ASSERT_EQ(Ok, iStore->lookup(iId, node));
  // The node is read again after each child's Walk, and those nested lookups bring in other nodes,
  // so the reference is held until this call returns.
  tagdbNodeRef hold(node, 0);
  if (node->isLeaf()) {
    Leaf leaf{iId, {}, {}, iHolderIsParent};
    for (int i = 0; i < node->_count; ++i) {
      leaf.keys.push_back(i < node->_count - 1 ? Text(node->_key[i]) : iHolder);
      leaf.records.push_back(node->_ptr[i].rec != nullptr);
    }
    oLeaves.push_back(leaf);
    return;
  }
  for (int i = 0; i < node->_count; ++i) {
    const bool own = node->_key[i] != nullptr;
    // A child without a key in this node inherits the caller's holder. With root keys "3" and
    // null, the first leaf gets "3" and true, the second "_" and false.
    Walk(iStore, node->_ptr[i].id, own ? Text(node->_key[i]) : iHolder, own, oLeaves);
  }
}

std::vector<std::string> Visit(tagdbEngineStrBlb& iDb, const char* iPrefix)
{
  std::vector<std::string> seen;
  tagdbItrStrBlb itr(iDb, iPrefix);
  int found = 0;
  while (itr.next(found) == Ok && found) seen.push_back(itr.getKey()->getString());
  return seen;
}

class TagdbTree : public ::testing::Test {
 protected:
  std::string P() const { return dir.File("S"); }
  kostest::TempDir dir;
};

}  // namespace

TEST_F(TagdbTree, RootSplitAndSplitSizes)
{
  {
    // The arguments are the node cache size and the order. At order 3, three keys plus the end
    // entry make 4 entries, one too many, and the left leaf keeps 4 / 2 + 1 = 3.
    tagdbEngineStrBlb db(32, 3);
    db.open(P().c_str());
    ASSERT_EQ(Ok, db.start(NoLock));
    for (const char* k : {"1", "2", "3"}) ASSERT_EQ(Ok, db.set(k, "v"));
    tagdbNode* root;
    ASSERT_EQ(Ok, db.currentStore()->lookup(0, root));
    EXPECT_EQ(0, root->_kind);
    EXPECT_EQ(2, root->_depth);
    ASSERT_EQ(2, root->_count);
    EXPECT_EQ("3", Text(root->_key[0]));
    EXPECT_EQ(2, root->_ptr[0].id);
    EXPECT_EQ("_", Text(root->_key[1]));
    EXPECT_EQ(1, root->_ptr[1].id);
    std::vector<Leaf> leaves;
    Walk(db.currentStore(), 0, "_", false, leaves);
    ASSERT_EQ(2u, leaves.size());
    EXPECT_EQ((std::vector<std::string>{"1", "2", "3"}), leaves[0].keys);
    EXPECT_EQ((std::vector<std::string>{"_"}), leaves[1].keys);
    EXPECT_EQ((std::vector<bool>{false}), leaves[1].records);
  }
  // Order 4: four keys and the end entry make order + 1 entries; the old node
  // keeps 5 / 2 + 1 = 3 of them.
  kostest::TempDir other;
  tagdbEngineStrBlb db(32, 4);
  db.open(other.File("S").c_str());
  ASSERT_EQ(Ok, db.start(NoLock));
  for (const char* k : {"a", "b", "c", "d"}) ASSERT_EQ(Ok, db.set(k, "v"));
  std::vector<Leaf> leaves;
  Walk(db.currentStore(), 0, "_", false, leaves);
  ASSERT_EQ(2u, leaves.size());
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), leaves[0].keys);
  EXPECT_EQ((std::vector<std::string>{"d", "_"}), leaves[1].keys);
}

TEST_F(TagdbTree, DeletionsKeepTheKeyHolderRight)
{
  tagdbEngineStrBlb db(32, 3);
  db.open(P().c_str());
  ASSERT_EQ(Ok, db.start(NoLock));
  for (int i = 0; i < 40; ++i) ASSERT_EQ(Ok, db.set(Name(i).c_str(), Name(i).c_str()));
  std::vector<Leaf> leaves;
  Walk(db.currentStore(), 0, "_", false, leaves);

  // A leaf's last key deleted: the previous key moves up into the key holder.
  const Leaf* wide = nullptr;
  for (const Leaf& l : leaves)
    if (l.keys.size() >= 3 && l.keys.back() != "_") wide = &l;
  ASSERT_TRUE(wide);
  // Copied because clearing leaves below would leave the pointer dangling.
  const Leaf before = *wide;
  tagdbStringKey last(before.keys.back().c_str());
  // Given a key object and a null record, the base class set deletes. Null text passed to db.set
  // would store an empty record instead, as FacadeNullRules shows.
  ASSERT_EQ(Ok, db.tagdbEngineBase::set(last, nullptr));
  leaves.clear();
  Walk(db.currentStore(), 0, "_", false, leaves);
  bool checked = false;
  for (const Leaf& l : leaves)
    if (l.id == before.id) {
      // Walk lists the holder's key last, so a leaf {a, b, c} must now read {a, b}, with b held
      // above it.
      EXPECT_EQ(std::vector<std::string>(before.keys.begin(), before.keys.end() - 1), l.keys);
      checked = true;
    }
  EXPECT_TRUE(checked);

  // A leaf whose key holder is higher up keeps its lone key with no record.
  const Leaf* lone = nullptr;
  // This needs at least three levels: directly under a two-level root, the last child has only "_"
  // as its holder. The search uses the walk made after the first deletion, so the key deleted
  // there cannot turn up again.
  for (const Leaf& l : leaves)
    if (!l.holderIsParent && l.keys.back() != "_") lone = &l;
  ASSERT_TRUE(lone) << "no leaf is the last child of its parent";
  const Leaf victim = *lone;
  // Keys go in ascending order, so the one kept by the higher holder is deleted last, when it is
  // the leaf's only entry.
  for (const std::string& k : victim.keys) {
    tagdbStringKey key(k.c_str());
    ASSERT_EQ(Ok, db.tagdbEngineBase::set(key, nullptr));
  }
  const std::string kept = victim.keys.back();
  leaves.clear();
  Walk(db.currentStore(), 0, "_", false, leaves);
  bool tombstone = false;
  for (const Leaf& l : leaves)
    if (l.id == victim.id) tombstone = l.keys == std::vector<std::string>{kept} && !l.records[0];
  EXPECT_TRUE(tombstone) << "the key stays in the tree without a record";
  const char* text = "x";
  EXPECT_EQ(Ok, db.get(kept.c_str(), text));
  EXPECT_EQ(nullptr, text);
  const std::vector<std::string> seen = Visit(db, "");
  EXPECT_EQ(0, std::count(seen.begin(), seen.end(), kept));
  // Of 40 keys, one went in the first step and the victim's keys in the second, the kept one
  // included: a victim with two keys leaves 37.
  EXPECT_EQ(40u - 1 - victim.keys.size(), seen.size());
  ASSERT_EQ(Ok, db.commit());
}

TEST_F(TagdbTree, NodeCacheEvictsDownToItsSize)
{
  {
    tagdbEngineStrBlb db(32, 3);
    db.open(P().c_str());
    ASSERT_EQ(Ok, db.start(NoLock));
    for (int i = 0; i < 200; ++i) ASSERT_EQ(Ok, db.set(Name(i).c_str(), "v"));
    // Checked before the commit, so nodes changed in the open transaction must be able to leave
    // the cache as well.
    EXPECT_LE(db.currentStore()->cachedCount(), 32);
    ASSERT_EQ(Ok, db.commit());
    // A leaf takes at most 3 entries, so 200 keys and the end entry need at least 67 leaves, far
    // more than the cache holds.
    EXPECT_GT(db.currentStore()->nodeCount(), 40);
  }
  tagdbEngineStrBlb db(32, 3);
  db.open(P().c_str());
  // The callback's 1 has to take the place of the constructor's 32. The limit is tested after each
  // get rather than once at the end, and leaves some room above 1.
  db.checkCacheSize([] { return 1; });
  ASSERT_EQ(Ok, db.start(NoLock));
  const char* text;
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(Ok, db.get(Name(i).c_str(), text));
    ASSERT_STREQ("v", text);
    ASSERT_LE(db.currentStore()->cachedCount(), 10);
  }
}

TEST_F(TagdbTree, PrefixWalks)
{
  tagdbEngineStrBlb db;
  db.open(P().c_str());
  ASSERT_EQ(Ok, db.start(NoLock));
  for (const char* k : {"a", "ba", "bb", "c"}) ASSERT_EQ(Ok, db.set(k, k));
  struct Row {
    const char* prefix;
    std::vector<std::string> keys;
  };
  // An empty and a null prefix both select the whole tree. "bc" would stand between "bb" and "c",
  // so the walk meets a key without the prefix and must give nothing; "d" lies beyond the last
  // key.
  const Row rows[] = {
      {"", {"a", "ba", "bb", "c"}}, {nullptr, {"a", "ba", "bb", "c"}}, {"b", {"ba", "bb"}},
      {"ba", {"ba"}},               {"bc", {}},                       {"d", {}},
  };
  for (const Row& r : rows) EXPECT_EQ(r.keys, Visit(db, r.prefix)) << (r.prefix ? r.prefix : "null");

  // A second walk of the same iterator starts again from the prefix.
  tagdbItrStrBlb itr(db, "b");
  int found = 1;
  for (int round = 0; round < 2; ++round) {
    std::vector<std::string> seen;
    while (itr.next(found) == Ok && found) seen.push_back(itr.getKey()->getString());
    EXPECT_EQ((std::vector<std::string>{"ba", "bb"}), seen);
  }
}

TEST_F(TagdbTree, IteratorChangesAndEngineInsertsBesideIt)
{
  tagdbEngineStrBlb db(2, 3);  // a tiny cache: restarts on evictions too
  db.open(P().c_str());
  ASSERT_EQ(Ok, db.start(NoLock));
  for (int i = 0; i < 100; i += 2) ASSERT_EQ(Ok, db.set(Name(i).c_str(), "v"));
  {
    // While walking: replace, insert the odd key after each even one through
    // the engine, and see each inserted key next.
    tagdbItrStrBlb itr(db, "");
    int found = 0;
    std::vector<std::string> seen;
    // next has to find the following key by order, not by a remembered place in the node, since
    // db.set may split the leaf under the iterator. At 000, inserting 001 makes 001 the next key.
    while (itr.next(found) == Ok && found) {
      const std::string k = itr.getKey()->getString();
      seen.push_back(k);
      const int i = std::atoi(k.c_str());
      if (i % 2 == 0) {
        ASSERT_EQ(Ok, itr.set("even"));
        ASSERT_EQ(Ok, db.set(Name(i + 1).c_str(), "odd"));
      }
    }
    ASSERT_EQ(100u, seen.size());
    for (int i = 0; i < 100; ++i) EXPECT_EQ(Name(i), seen[static_cast<size_t>(i)]);
  }
  const char* text;
  ASSERT_EQ(Ok, db.get(Name(42).c_str(), text));
  EXPECT_STREQ("even", text);
  {
    // Deleting every entry at the iterator gives every key once.
    tagdbItrStrBlb itr(db, "");
    int found = 0, n = 0;
    while (itr.next(found) == Ok && found) {
      EXPECT_EQ(Name(n++), itr.getKey()->getString());
      // Null text at an iterator deletes the current entry, and next must then go on from the
      // deleted key. The cast chooses the text overload over the one taking a record pointer.
      ASSERT_EQ(Ok, itr.set(static_cast<const char*>(nullptr)));
    }
    EXPECT_EQ(100, n);
  }
  EXPECT_TRUE(Visit(db, "").empty());
  ASSERT_EQ(Ok, db.commit());
  tagdbEngineStrBlb fresh;
  fresh.open(P().c_str());
  ASSERT_EQ(Ok, fresh.start(NoLock));
  EXPECT_TRUE(Visit(fresh, "").empty());
}

TEST_F(TagdbTree, FacadeNullRules)
{
  tagdbEngineStrBlb db;
  db.open(P().c_str());
  ASSERT_EQ(Ok, db.start(NoLock));
  ASSERT_EQ(Ok, db.set("empty", static_cast<const char*>(nullptr)));
  ASSERT_EQ(Ok, db.set("gone", "x"));
  const char* text = "x";
  const void* bytes = nullptr;
  int length = -1;
  EXPECT_EQ(Ok, db.get("empty", text));
  EXPECT_EQ(nullptr, text) << "an empty record reads as a null text";
  // This overload tells an empty record from a missing key: both have length 0, but a missing key
  // gives a null pointer.
  EXPECT_EQ(Ok, db.get("empty", bytes, length));
  EXPECT_NE(nullptr, bytes) << "but it is a record";
  EXPECT_EQ(0, length);
  {
    tagdbItrStrBlb itr(db, "g");
    int found = 0;
    ASSERT_EQ(Ok, itr.next(found));
    ASSERT_TRUE(found);
    ASSERT_EQ(Ok, itr.set(static_cast<const char*>(nullptr)));  // deletes
  }
  EXPECT_EQ((std::vector<std::string>{"empty"}), Visit(db, ""));
  ASSERT_EQ(Ok, db.commit());
  tagdbEngineStrBlb fresh;
  fresh.open(P().c_str());
  ASSERT_EQ(Ok, fresh.start(NoLock));
  EXPECT_EQ((std::vector<std::string>{"empty"}), Visit(fresh, "")) << "the empty record survives a reload";
}

// Every refused set at an iterator frees its record, as the engine's set does
// (the leak checker of the sanitizer build sees the rest).
TEST_F(TagdbTree, RefusedIteratorSetsFreeTheirRecords)
{
  tagdbEngineStrBlb db;
  db.open(P().c_str());
  ASSERT_EQ(Ok, db.start(NoLock));
  ASSERT_EQ(Ok, db.set("a", "v"));
  tagdbItrStrBlb itr(db, "");
  EXPECT_EQ(Failure, itr.set("x", 1)) << "no current entry";
  int found = 0;
  ASSERT_EQ(Ok, itr.next(found));
  ASSERT_EQ(Ok, db.commit());
  EXPECT_EQ(NoTransaction, itr.set("x", 1));
  // The record belongs to the callee from the moment of the call, even when the set is refused, so
  // the caller must not free it.
  EXPECT_EQ(NoTransaction, itr.set(tagdbBlobRecord::newInstance("y", 1, CopyInline)));
  EXPECT_EQ(NoTransaction, db.set("b", "w"));
}

TEST_F(TagdbTree, DigestWalkFromZeroVisitsEveryNonZeroKey)
{
  using Engine = tagdbEngine<tagdbShaStringKey, tagdbBlobRecordDouble>;
  Engine db(4, 3);
  db.open(P().c_str());
  ASSERT_EQ(Ok, db.start(NoLock));
  std::set<std::string> keys;
  for (int i = 1; i <= 30; ++i) {
    std::string digest(32, '\0');
    // For i up to 30 this index is i itself, never 0, so the next line does not overwrite it. The
    // product is cut to one byte: i = 7 gives 259, stored as 3.
    digest[static_cast<size_t>(i % 32)] = static_cast<char>(i * 37);
    digest[0] = static_cast<char>(i);
    keys.insert(digest);
    tagdbShaStringKey key(digest.data());
    ASSERT_EQ(Ok, db.set(key, tagdbBlobRecordDouble::newInstance("r", 1, False)));
  }
  ASSERT_EQ(Ok, db.commit());
  ASSERT_EQ(Ok, db.start(NoLock));
  const char zero[32] = {};
  tagdbItr<tagdbShaStringKey, tagdbBlobRecordDouble> itr(db, tagdbShaStringKey::newInstance(zero));
  std::set<std::string> seen;
  int found = 0;
  std::string previous;
  while (itr.next(found) == Ok && found) {
    // Digests contain zero bytes, so the length is given; a plain C string would end at the first
    // of them.
    const std::string k(itr.getKey()->getString(), 32);
    EXPECT_LT(previous, k);
    previous = k;
    seen.insert(k);
  }
  EXPECT_EQ(keys, seen);
}

namespace {

std::string Id(long long v)
{
  std::string out;
  for (int i = 0; i < 8; ++i) out += static_cast<char>((static_cast<unsigned long long>(v) >> (8 * i)) & 0xff);
  return out;
}

// The file form of an internal node, with its depth and first child replaced.
std::string InternalNodeFile(const tagdbNode* iNode, int iDepth, long long iFirstChild)
{
  std::string out = Int32(0) + Int32(iDepth) + Int32(iNode->_count);
  for (int i = 0; i < iNode->_count; ++i) {
    if (iNode->_key[i]) {
      const std::string k = Text(iNode->_key[i]);
      // The stored length counts the closing zero byte: "003" is written as 4, its three
      // characters and 00. An entry without a key has -1 and no key bytes.
      out += Int32(static_cast<int>(k.size()) + 1) + k + std::string(1, '\0');
    } else {
      out += Int32(-1);
    }
    out += Id(i == 0 ? iFirstChild : iNode->_ptr[i].id);
  }
  return out;
}

}  // namespace

// Corrupt internal nodes deep in a tree make get, set and next fail with 1,
// without a crash or an endless descent.
TEST_F(TagdbTree, CorruptInnerNodesFailEveryOperation)
{
  {
    tagdbEngineStrBlb db(32, 3);
    db.open(P().c_str());
    ASSERT_EQ(Ok, db.start(NoLock));
    for (int i = 0; i < 40; ++i) ASSERT_EQ(Ok, db.set(Name(i).c_str(), "v"));
    ASSERT_EQ(Ok, db.commit());
  }
  tagdbEngineStrBlb probe(32, 3);
  probe.open(P().c_str());
  ASSERT_EQ(Ok, probe.start(NoLock));
  tagdbStore* store = probe.currentStore();
  tagdbNode* root;
  ASSERT_EQ(Ok, store->lookup(0, root));
  // With three levels the root's first child is itself an internal node, whose file the helper can
  // rebuild; with two it would be a leaf.
  ASSERT_GE(root->_depth, 3);
  const tagdbId xid = root->_ptr[0].id;
  tagdbNode* x;
  ASSERT_EQ(Ok, store->lookup(xid, x));
  const std::string file = store->currentNodePath(xid);
  const std::string original = kostest::ReadFile(file);
  // Rebuilding the untouched file byte for byte proves the helper's format, so each row below
  // differs from a valid node only in the named field.
  ASSERT_EQ(InternalNodeFile(x, x->_depth, x->_ptr[0].id), original);

  struct Row {
    const char* name;
    std::string bytes;
  };
  // Ids 0 and xid would lead the descent in a circle, and the last row breaks the rule that depth
  // shrinks towards the leaves.
  const Row rows[] = {
      {"child pointing at itself", InternalNodeFile(x, x->_depth, xid)},
      {"child pointing at the root", InternalNodeFile(x, x->_depth, 0)},
      {"child id out of range", InternalNodeFile(x, x->_depth, 9999)},
      {"depth of its parent", InternalNodeFile(x, root->_depth, x->_ptr[0].id)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(kostest::WriteFile(file, r.bytes));
    tagdbEngineStrBlb db(32, 3);
    db.open(P().c_str());
    ASSERT_EQ(Ok, db.start(NoLock));
    const char* text;
    EXPECT_EQ(Failure, db.get(Name(0).c_str(), text));
    EXPECT_EQ(Failure, db.set(Name(0).c_str(), "w"));
    tagdbItrStrBlb itr(db, "");
    int found = 0;
    EXPECT_EQ(Failure, itr.next(found));
    // 039 lies under the root's last child, so its path does not touch the damaged first one.
    EXPECT_EQ(Ok, db.get(Name(39).c_str(), text)) << "the rest of the tree still reads";
  }
  ASSERT_TRUE(kostest::WriteFile(file, original));
}

TEST_F(TagdbTree, BlobAndFixedSizeEngines)
{
  unsigned char k16[16] = {1}, k32[32] = {1};
  {
    tagdbEngineFBlbBlb fixed(32, 3);
    fixed.open(P().c_str());
    ASSERT_EQ(Ok, fixed.start(NoLock));
    for (int i = 0; i < 20; ++i) {
      k16[15] = k32[31] = static_cast<unsigned char>(i);
      tagdbFixedSizeBlobKeyTempl<16> a(k16);
      tagdbFixedSizeBlobKeyTempl<32> b(k32);
      ASSERT_EQ(Ok, fixed.set(a, tagdbBlobRecord::newInstance("16", 2, CopyInline)));
      ASSERT_EQ(Ok, fixed.set(b, tagdbBlobRecord::newInstance("32", 2, CopyInline)));
    }
    ASSERT_EQ(Ok, fixed.commit());
  }
  tagdbEngineFBlbBlb fixed(32, 3);
  fixed.open(P().c_str());
  ASSERT_EQ(Ok, fixed.start(NoLock));
  k16[15] = k32[31] = 7;
  tagdbFixedSizeBlobKeyTempl<16> a(k16);
  tagdbFixedSizeBlobKeyTempl<32> b(k32);
  tagdbBlobRecord* rec = nullptr;
  const void* data;
  int length;
  ASSERT_EQ(Ok, fixed.get(a, rec));
  ASSERT_TRUE(rec);
  rec->getData(data, length);
  EXPECT_EQ(std::string("16"), std::string(static_cast<const char*>(data), 2));
  ASSERT_EQ(Ok, fixed.get(b, rec));
  ASSERT_TRUE(rec);
  rec->getData(data, length);
  EXPECT_EQ(std::string("32"), std::string(static_cast<const char*>(data), 2));

  kostest::TempDir other;
  tagdbEngineBlbBlb blob(32, 3);
  blob.open(other.File("B").c_str());
  ASSERT_EQ(Ok, blob.start(NoLock));
  tagdbBlobKey key("\x00\xff", 2);
  ASSERT_EQ(Ok, blob.set(key, tagdbBlobRecord::newInstance("rec", 3, CopyInline)));
  EXPECT_EQ(Ok, blob.get("\x00\xff", 2, data, length));
  EXPECT_EQ(3, length);
  // A one-byte prefix of the stored key is a different key: get still answers Ok, with null data
  // and length 0.
  EXPECT_EQ(Ok, blob.get("\x00", 1, data, length));
  EXPECT_EQ(nullptr, data);
  EXPECT_EQ(0, length);
}
