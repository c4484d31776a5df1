/*
 * Keeps B-tree nodes alive by reference counts and links their cache entries into lists. A
 * tagdbNodeRef counts itself on its node, and the last one to let go deletes the node, which then
 * releases its keys and, in a leaf, its records. Changes made through a reference end in the
 * node's store, which marks or restructures the node.
 */
#include "tagdbNode.h"

#include "KOSFatalCheck.h"
#include "tagdbStore.h"

namespace Tagdb {

tagdbNode::~tagdbNode() { clear(); }

void tagdbNode::clear()
{
  for (int i = 0; i < _count; ++i) {
    if (_key[i]) _key[i]->release();
    _key[i] = nullptr;
    // _kind tells which union member is live, so it must keep its value until the loop has
    // finished.
    if (_kind == 1 && _ptr[i].rec) _ptr[i].rec->release();
    _ptr[i].rec = nullptr;
    _ptr[i].id = 0;
  }
  _count = 0;
  _kind = 1;
  _depth = 1;
}

void tagdbNodeRef::dup(tagdbNode* iNode, int iIndex)
{
  // Counting the new node first keeps it alive when it is the node already held and this is its
  // only reference.
  if (iNode) ++iNode->_refCount;
  release();
  _node = iNode;
  _index = iIndex;
}

void tagdbNodeRef::release()
{
  tagdbNode* node = _node;
  _node = nullptr;
  _index = 0;
  if (node && --node->_refCount == 0) delete node;
}

Status tagdbNodeRef::get(tagdbRecord*& oRecord) const
{
  oRecord = _node && _node->isLeaf() ? _node->_ptr[_index].rec : nullptr;
  return Ok;
}

Status tagdbNodeRef::set(tagdbRecord* iRecord)
{
  KOS_FATAL_CHECK(_node);
  tagdbRecord*& slot = _node->_ptr[_index].rec;
  if (slot != iRecord) {
    if (slot) slot->release();
    slot = iRecord;
  }
  return update();
}

Status tagdbNodeRef::update()
{
  KOS_FATAL_CHECK(_node);
  return _node->_store->markChanged(_node);
}

Status tagdbNodeRef::remove()
{
  tagdbNodeRef none;
  return remove(none);
}

Status tagdbNodeRef::remove(tagdbNodeRef& ioParentRef)
{
  KOS_FATAL_CHECK(_node);
  return _node->_store->removeEntry(*this, ioParentRef);
}

void tagdbListElem::insertAfter(tagdbListElem* iList, void* iOwner)
{
  KOS_FATAL_CHECK(iList != NULL);
  // Unlinking first lets a linked element move in one call. An element inserted after itself loses
  // its _next here and fails the next check.
  clear();
  KOS_FATAL_CHECK(iList->_next != NULL);
  _owner = iOwner;
  _prev = iList;
  _next = iList->_next;
  iList->_next->_prev = this;
  iList->_next = this;
}

void tagdbListElem::clear()
{
  if (_next) {
    _next->_prev = _prev;
    _prev->_next = _next;
  }
  _next = _prev = nullptr;
  _owner = nullptr;
}

tagdbCachedNode::tagdbCachedNode(tagdbNode* iNode) : tagdbNodeRef(iNode, 0) { iNode->_cached = 1; }

tagdbCachedNode::~tagdbCachedNode()
{
  // The flag is cleared while the node surely exists: the base destructor drops the reference
  // afterwards and may delete it.
  if (_node) _node->_cached = 0;
  _bucketLink.clear();
  _lruLink.clear();
}

}  // namespace Tagdb
