// The B-tree of a store and its node cache.

#include <algorithm>
#include <utility>

#include "KOSFatalCheck.h"
#include "tagdbEngineBase.h"
#include "tagdbItrBase.h"
#include "tagdbStore.h"

namespace Tagdb {

namespace {

// Limits the evictions of one insert, so a cache far above its size shrinks over several
// insertions.
constexpr int MaxEvictions = 10;
constexpr int RestartedDescents = 100;

// The entries whose keys enclose the next node of a descent (none: no bound);
// a node holds only keys between them, its last key being the upper bound.
struct Bounds {
  // Counted references, so the enclosing keys stay readable even when their nodes are evicted
  // during the descent.
  tagdbNodeRef low, high;

  bool admit(tagdbNode* iNode) const
  {
    // The last entry has no key, so a node with one entry has nothing to compare. With bounds 5
    // and 30, keys 10 and 20 pass; a first key of 5 or a last key of 30 is refused.
    if (iNode->_count < 2) return true;
    if (low._node && iNode->_key[0]->compare(low.key()) <= 0) return false;
    return !high._node || iNode->_key[iNode->_count - 2]->compare(high.key()) < 0;
  }
  // Moves to the child at iPosition of iNode.
  void narrow(tagdbNode* iNode, int iPosition)
  {
    // With keys 10, 20 and a keyless last entry, position 1 gives the bounds 10 and 20. Position 2
    // raises low to 20 and keeps the high bound inherited from an ancestor; position 0 keeps the
    // inherited low.
    if (iNode->_key[iPosition]) high.dup(iNode, iPosition);
    if (iPosition > 0) low.dup(iNode, iPosition - 1);
  }
};

}  // namespace

// ---- node cache

bool tagdbStore::lookupNoTouch(tagdbId iId, tagdbCachedNode*& oEntry)
{
  tagdbListElem& head = _buckets[static_cast<size_t>(iId) % _buckets.size()];
  for (tagdbListElem* e = head._next; e != &head; e = e->_next) {
    tagdbCachedNode* entry = static_cast<tagdbCachedNode*>(e->_owner);
    if (entry->_node->_id == iId) {
      oEntry = entry;
      return true;
    }
  }
  oEntry = nullptr;
  return false;
}

Boolean tagdbStore::lookup(tagdbId iId, tagdbCachedNode*& oEntry)
{
  if (!lookupNoTouch(iId, oEntry)) return False;
  // insertAfter unlinks the element first, so this moves the entry to the head of the list.
  oEntry->_lruLink.insertAfter(&_lru, oEntry);
  return True;
}

Status tagdbStore::lookup(tagdbId iId, tagdbNode*& oNode)
{
  tagdbCachedNode* entry;
  if (lookup(iId, entry)) {
    oNode = entry->_node;
    return Ok;
  }
  oNode = nullptr;
  tagdbNode* node = new tagdbNode(this, iId);
  if (loadNode(node) != Ok) {
    delete node;
    return Failure;
  }
  // A new node starts with no references; this one covers it until the cache entry holds its own.
  // When insert fails on an eviction, the node is still cached and is handed out along with the
  // failure.
  tagdbNodeRef hold(node, 0);
  const Status st = insert(node);
  oNode = node;  // cached at the head, so the eviction above never took it
  return st;
}

Status tagdbStore::insert(tagdbNode* iNode)
{
  KOS_FATAL_CHECK(iNode);
  tagdbCachedNode* entry;
  if (iNode->_cached) {
    lookup(iNode->_id, entry);
    return Ok;
  }
  entry = new tagdbCachedNode(iNode);
  entry->_bucketLink.insertAfter(&_buckets[static_cast<size_t>(iNode->_id) % _buckets.size()], entry);
  entry->_lruLink.insertAfter(&_lru, entry);
  ++_cachedCount;
  const CacheSizeCallback callback = _db->cacheSizeCallback();
  for (int n = 0; n < MaxEvictions; ++n) {
    // Without a callback, evictions go on until the count is within the cache size: at size 100,
    // the 101st node pushes one out. With a callback, they stop below 11 nodes or as soon as it
    // returns 0.
    if (callback ? (_cachedCount < 11 || callback() == 0) : _cachedCount <= _db->cacheSize()) break;
    tagdbCachedNode* tail = static_cast<tagdbCachedNode*>(_lru._prev->_owner);
    if (!tail || tail->_node == iNode) break;
    tagdbNode* node = tail->_node;
    restartIterator(node->_id);
    // Written without a sync, which prepare makes up for. A clean node returns at once, and after
    // a failed write the node stays cached, so its changes are not lost.
    if (writeNode(node, False) != Ok) return Failure;
    remove(node);
  }
  return Ok;
}

Status tagdbStore::checkCache(tagdbNode* iNode) { return insert(iNode); }

void tagdbStore::remove(tagdbNode* iNode)
{
  tagdbCachedNode* entry;
  // The object is compared as well as the identifier, so another node object cached under the same
  // identifier is left alone.
  if (!iNode->_cached || !lookupNoTouch(iNode->_id, entry) || entry->_node != iNode) return;
  restartIterator(iNode->_id);
  --_cachedCount;
  delete entry;  // may delete the node
}

Status tagdbStore::dropCache(Boolean iWrite, const int* iVersions, tagdbId iCount)
{
  tagdbListElem* next;
  for (tagdbListElem* e = _lru._next; e != &_lru; e = next) {
    // Read before remove, which deletes the entry that contains e.
    next = e->_next;
    tagdbNode* node = static_cast<tagdbCachedNode*>(e->_owner)->_node;
    const tagdbId id = node->_id;
    if (iWrite) {
      if (id < _nodeCount && _newVersions[static_cast<size_t>(id)] != 0 && writeNode(node) != Ok) return Failure;
      continue;
    }
    // start passes the table from before a reload. With old versions 3 and 5 and new versions 4
    // and 5, node 0 is dropped and node 1 stays. A null table drops every node.
    if (iVersions && id < iCount && id < _nodeCount && _committed[static_cast<size_t>(id)] == iVersions[id]) continue;
    remove(node);
  }
  return Ok;
}

Status tagdbStore::markChanged(tagdbNode* iNode)
{
  // Version and dirty flag are set before the insertion, so a failed eviction there still leaves
  // this node marked and cached.
  update(iNode->_id);
  iNode->_dirty = 1;
  // prepare writes only cached nodes: a node that left the cache comes back.
  return insert(iNode);
}

// ---- iterators

void tagdbStore::registerItr(tagdbItrBase* iItr)
{
  if (_itrs.size() == _itrs.capacity()) _itrs.reserve(_itrs.capacity() * 2);
  _itrs.push_back(iItr);
}

void tagdbStore::unregisterItr(tagdbItrBase* iItr)
{
  auto it = std::find(_itrs.begin(), _itrs.end(), iItr);
  if (it != _itrs.end()) _itrs.erase(it);
}

void tagdbStore::restartIterator(tagdbId iId)
{
  // Callers run this before they move a node's entries or take the node out of the cache.
  for (tagdbItrBase* itr : _itrs) itr->restartIterator(iId);
}

// ---- search

tagdbNode::Value tagdbStore::lookup(tagdbNode* iNode, tagdbKey* iKey, int iMode, int& oPosition, int& ioFound)
{
  KOS_FATAL_CHECK(iNode);
  // A match in an internal node is the upper bound of the child taken, so its record is the last
  // entry of the last leaf below. On the way down the key exceeds every key it meets, which leads
  // to the last child each time.
  if (ioFound && iNode->isLeaf()) {
    oPosition = iNode->_count - 1;
    return iNode->_ptr[oPosition];
  }
  int low = 0, high = iNode->_count - 2;
  while (low <= high) {
    const int middle = (low + high + 1) / 2;
    int c = iKey->compare(iNode->_key[middle]);
    // iMode decides an equal key. For 20 among 10, 20, 30: mode 0 finds position 1, a positive
    // mode goes on to position 2, and a negative mode ends at position 1 without setting ioFound.
    if (c == 0) c = iMode;
    if (c > 0) {
      low = middle + 1;
    } else if (c < 0) {
      high = middle - 1;
    } else {
      ioFound = 1;
      low = middle;
      break;
    }
  }
  oPosition = low;
  return iNode->_ptr[low];
}

Status tagdbStore::locate(tagdbKey* iKey, int iMode, int& oFound, tagdbNodeRef& oRef, tagdbNodeRef& oParentRef)
{
  KOS_FATAL_CHECK(iKey);
  for (int descent = 0; descent < RestartedDescents; ++descent) {
    oRef.release();
    oParentRef.release();
    oFound = 0;
    // Loading a node can call start, which may rebuild the version tables; a changed count shows
    // that the nodes passed so far belong to an older tree.
    const unsigned reloads = _reloads;
    tagdbId id = 0;
    int parentDepth = 0;
    Bounds bounds;
    for (;;) {
      tagdbNode* node;
      if (lookup(id, node) != Ok) return Failure;
      if (_reloads != reloads) break;  // another process's tree: descend again from its root
      // A child sits one level below its parent, so a corrupt id cannot loop.
      if (parentDepth && node->_depth != parentDepth - 1) {
        report("Tagdb::S::locate, bad depth of node " + std::to_string(id));
        return Failure;
      }
      if (!bounds.admit(node)) {
        report("Tagdb::S::locate, keys of node " + std::to_string(id) + " outside its parent's");
        return Failure;
      }
      int pos;
      const tagdbNode::Value v = lookup(node, iKey, iMode, pos, oFound);
      if (node->isLeaf()) {
        oRef.dup(node, pos);
        // This entry holds the key that the leaf's last entry lacks. It is empty for the rightmost
        // leaf, whose last entry has no key anywhere.
        oParentRef = bounds.high;
        return Ok;
      }
      bounds.narrow(node, pos);
      parentDepth = node->_depth;
      id = v.id;
    }
  }
  return Failure;
}

// ---- insertion

Status tagdbStore::getRef(tagdbKey* iKey, tagdbNodeRef& oRef)
{
  KOS_FATAL_CHECK(iKey);
  // One counted reference for each level, with the child index taken there. Splits climb back
  // along it without a second search, and eviction cannot delete these nodes.
  std::vector<tagdbNodeRef> path;
  int found = 0;
  for (int descent = 0;; ++descent) {
    if (descent >= RestartedDescents) return Failure;
    path.clear();
    found = 0;
    const unsigned reloads = _reloads;
    tagdbId id = 0;
    int parentDepth = 0;
    bool restarted = false;
    Bounds bounds;
    for (;;) {
      tagdbNode* node;
      if (lookup(id, node) != Ok) return Failure;
      if (_reloads != reloads) {
        restarted = true;
        break;
      }
      if (parentDepth && node->_depth != parentDepth - 1) {
        report("Tagdb::S::getRef, bad depth of node " + std::to_string(id));
        return Failure;
      }
      if (!bounds.admit(node)) {
        report("Tagdb::S::getRef, keys of node " + std::to_string(id) + " outside its parent's");
        return Failure;
      }
      int pos;
      const tagdbNode::Value v = lookup(node, iKey, 0, pos, found);
      path.emplace_back(node, pos);
      if (node->isLeaf()) break;
      bounds.narrow(node, pos);
      parentDepth = node->_depth;
      id = v.id;
    }
    if (!restarted) break;
  }
  tagdbNode* leaf = path.back()._node;
  const int p = path.back()._index;
  if (found) {
    oRef.dup(leaf, p);
    return Ok;
  }
  restartIterator(leaf->_id);
  // The new entry goes in front of position p, so the keyless entry stays last. In an empty store
  // p is 0, and the root ends with the new key at 0 and the keyless entry at 1.
  for (int i = leaf->_count; i > p; --i) {
    leaf->_key[i] = leaf->_key[i - 1];
    leaf->_ptr[i] = leaf->_ptr[i - 1];
  }
  leaf->_key[p] = iKey->copy();
  leaf->_ptr[p].rec = nullptr;
  ++leaf->_count;
  oRef.dup(leaf, p);

  const int order = _db->order();
  // A failed eviction while marking a node does not stop the marking of the
  // others: every changed node keeps its place in the tree and in prepare.
  Status failed = Ok;
  auto mark = [&](tagdbNode* iNode) {
    if (markChanged(iNode) != Ok) failed = Failure;
  };
  for (size_t level = path.size() - 1;; --level) {
    tagdbNodeRef xRef = path[level];
    tagdbNode* x = xRef._node;
    // Climbing ends at the first node that fits; the ancestors above it did not change and get no
    // new version.
    if (x->_count <= order) {
      mark(x);
      return failed;
    }

    restartIterator(x->_id);
    // The identifiers come first: once entries move, nothing fails before
    // each of them, the separator included, has its place again.
    tagdbNode* s;
    if (newNode(s) != Ok) return Failure;
    tagdbNodeRef sRef(s, 0);
    tagdbId rid = 0;
    // Splitting the root needs a second identifier. The node made with it is deleted, because the
    // old root takes the identifier over.
    if (level == 0) {
      tagdbNode* fresh;
      if (newNode(fresh) != Ok) {
        reclaim(s->_id);
        return Failure;
      }
      rid = fresh->_id;
      delete fresh;
    }
    s->_kind = x->_kind;
    s->_depth = x->_depth;
    // Five entries with keys 10, 20, 30, 40 and none give half 2 and moved 2. x keeps 10, 20 and a
    // keyless entry with the value of 30, s gets 40 and the keyless last entry, and 30 becomes the
    // separator.
    const int half = x->_count / 2;
    const int moved = x->_count - half - 1;
    for (int i = 0; i < moved; ++i) {
      s->_key[i] = x->_key[half + 1 + i];
      s->_ptr[i] = x->_ptr[half + 1 + i];
      // Keys and records move without a change of their counts, so the old slots must be emptied
      // or both nodes would release them.
      x->_key[half + 1 + i] = nullptr;
      x->_ptr[half + 1 + i] = {};
    }
    s->_count = moved;
    tagdbKey* separator = x->_key[half];
    x->_key[half] = nullptr;
    x->_count = half + 1;
    // Follows the inserted entry into the new node: with half 2, index 3 becomes index 0 of s.
    if (oRef._node == x && oRef._index > half) oRef.dup(s, oRef._index - half - 1);

    if (level == 0) {
      // The root moves to a fresh identifier under a new root 0.
      remove(x);
      // The cache finds a node by its identifier, so x had to leave it before this change; mark
      // puts it back under the new one. Identifier 0 stays with the root because every descent
      // starts there.
      x->_id = rid;
      tagdbNode* root = new tagdbNode(this, 0);
      tagdbNodeRef rootRef(root, 0);
      root->_kind = 0;
      root->_depth = x->_depth + 1;
      root->_count = 2;
      root->_key[0] = separator;
      root->_ptr[0].id = rid;
      root->_key[1] = nullptr;
      root->_ptr[1].id = s->_id;
      mark(s);
      mark(x);
      mark(root);
      return failed;
    }
    tagdbNode* parent = path[level - 1]._node;
    const int q = path[level - 1]._index;
    restartIterator(parent->_id);
    // The old entry is pointed at s and shifted right with its key, and x goes in front under the
    // separator. An entry (50, x) split at 30 thus becomes (30, x), (50, s). The next turn marks
    // or splits the parent.
    parent->_ptr[q].id = s->_id;
    for (int i = parent->_count; i > q; --i) {
      parent->_key[i] = parent->_key[i - 1];
      parent->_ptr[i] = parent->_ptr[i - 1];
    }
    parent->_key[q] = separator;
    parent->_ptr[q].id = x->_id;
    ++parent->_count;
    mark(s);
    mark(x);
  }
}

// ---- deletion

void tagdbStore::removeEntryAt(tagdbNode* iNode, int iIndex)
{
  restartIterator(iNode->_id);
  if (iNode->_key[iIndex]) iNode->_key[iIndex]->release();
  if (iNode->isLeaf() && iNode->_ptr[iIndex].rec) iNode->_ptr[iIndex].rec->release();
  for (int i = iIndex; i < iNode->_count - 1; ++i) {
    iNode->_key[i] = iNode->_key[i + 1];
    iNode->_ptr[i] = iNode->_ptr[i + 1];
  }
  --iNode->_count;
  // The last entry was shifted left, so its old slot is emptied to keep clear from releasing it
  // twice.
  iNode->_key[iNode->_count] = nullptr;
  iNode->_ptr[iNode->_count] = {};
}

Status tagdbStore::removeKey(tagdbKey* iKey)
{
  tagdbNodeRef ref, parentRef;
  int found = 0;
  if (locate(iKey, 0, found, ref, parentRef) != Ok) return Failure;
  if (!found) return Ok;
  return removeEntry(ref, parentRef);
}

Status tagdbStore::removeEntry(tagdbNodeRef& ioRef, tagdbNodeRef& ioParentRef)
{
  // Own references: restarting an iterator drops the ones it passed in.
  tagdbNodeRef leafRef = ioRef, holderRef = ioParentRef;
  tagdbNode* leaf = leafRef._node;
  tagdbNode* holder = holderRef._node;
  const int i = leafRef._index, j = holderRef._index;
  KOS_FATAL_CHECK(leaf);
  // Both nodes take part in the change: make sure prepare will see them.
  if (insert(leaf) != Ok || (holder && insert(holder) != Ok)) return Failure;
  // An entry before the last has its key in the leaf itself, so the key holder is not touched.
  if (i < leaf->_count - 1) {
    removeEntryAt(leaf, i);
    return markChanged(leaf);
  }
  KOS_FATAL_CHECK(holder);
  if (i > 0) {
    restartIterator(holder->_id);
    restartIterator(leaf->_id);
    // Deleting 30, held by the holder, from a leaf with keys 10, 20 and records A, B, C: the swaps
    // put 20 in the holder and 30 with C at position 1. Removing that position leaves 10 with A
    // and B as the last entry, now under 20.
    std::swap(holder->_key[j], leaf->_key[i - 1]);
    std::swap(leaf->_ptr[i - 1], leaf->_ptr[i]);
    if (markChanged(holder) != Ok) return Failure;
    removeEntryAt(leaf, i - 1);
    return markChanged(leaf);
  }
  // The leaf has a single entry and hangs directly below its key holder, so leaf and holder entry
  // go together. The next child takes over the key range: without the entry for 30, keys up to 60
  // lead to the child under 60.
  if (!holder->isLeaf() && holder->_ptr[j].id == leaf->_id) {
    restartIterator(leaf->_id);
    reclaim(leaf->_id);
    removeEntryAt(holder, j);
    return markChanged(holder);
  }
  // Here the key holder is a higher ancestor, so the leaf stays in place and its entry only loses
  // its record. The key remains in the tree.
  tagdbRecord*& rec = leaf->_ptr[i].rec;
  if (rec) rec->release();
  rec = nullptr;
  return markChanged(leaf);
}

}  // namespace Tagdb
