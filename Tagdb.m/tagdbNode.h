#pragma once

#include "TagdbTypes.h"
#include "tagdbKey.h"

namespace Tagdb {

class tagdbStore;

// One B-tree node: up to MaxOrder entries (one more between an insertion and
// its split). A leaf's values are records, an internal node's child ids. The
// node is deleted when its last reference goes.
class tagdbNode {
 public:
  union Value {
    tagdbRecord* rec;
    tagdbId id;
  };

  explicit tagdbNode(tagdbStore* iStore, tagdbId iId) : _store(iStore), _id(iId) {}
  tagdbNode(const tagdbNode&) = delete;
  tagdbNode& operator=(const tagdbNode&) = delete;
  // Releases the keys and, in a leaf, the records.
  virtual ~tagdbNode();

  bool isLeaf() const { return _kind == 1; }
  // Releases every entry and leaves an empty leaf of depth 1.
  void clear();

  tagdbStore* _store;
  int _kind = 1;  // 1 leaf, 0 internal
  tagdbId _id;
  int _depth = 1;
  int _count = 0;
  int _refCount = 0;
  int _dirty = 0;
  int _cached = 0;
  tagdbKey* _key[NodeSlots] = {};
  Value _ptr[NodeSlots] = {};
};

// A counted reference to a node and an entry index in it.
class KOSQVX_EXPORT tagdbNodeRef {
 public:
  tagdbNodeRef() = default;
  tagdbNodeRef(tagdbNode* iNode, int iIndex) { dup(iNode, iIndex); }
  tagdbNodeRef(const tagdbNodeRef& iOther) { dup(iOther._node, iOther._index); }
  tagdbNodeRef& operator=(const tagdbNodeRef& iOther)
  {
    if (this != &iOther) dup(iOther._node, iOther._index);
    return *this;
  }
  virtual ~tagdbNodeRef() { release(); }

  tagdbKey*& key() const { return _node->_key[_index]; }
  tagdbNode::Value& ptr() const { return _node->_ptr[_index]; }
  bool lastKey() const { return _index == _node->_count - 1; }
  // The entry's record (null without a node or record); owned by the store.
  Status get(tagdbRecord*& oRecord) const;
  // Puts iRecord in the entry, releasing the one it replaces, and marks the
  // node changed; the store owns iRecord afterwards (also on failure).
  Status set(tagdbRecord* iRecord);
  // Marks the node changed (a new version, dirty, back in the cache).
  Status update();
  void dup(tagdbNode* iNode, int iIndex);
  void release();
  // Deletes the entry; with the key holder, also a leaf's last entry (see the store).
  Status remove();
  Status remove(tagdbNodeRef& ioParentRef);

  tagdbNode* _node = nullptr;
  int _index = 0;
};

// Intrusive doubly-linked list element; a head is an element with no owner.
struct tagdbListElem {
  tagdbListElem* _next = nullptr;
  tagdbListElem* _prev = nullptr;
  void* _owner = nullptr;

  void initialise() { _next = _prev = this; _owner = nullptr; }
  void insertAfter(tagdbListElem* iList, void* iOwner);
  void clear();
};

// A cache entry: holds one reference on a cached node and its links in a
// bucket list and in the least-recently-used list.
class tagdbCachedNode : public tagdbNodeRef {
 public:
  explicit tagdbCachedNode(tagdbNode* iNode);
  ~tagdbCachedNode() override;

  tagdbListElem _bucketLink;
  tagdbListElem _lruLink;
};

}  // namespace Tagdb
