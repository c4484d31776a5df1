/*
 * Splits a stream of bytes into nested brace lists of TclNode and hands each list to trap when its
 * closing brace arrives. _levels holds one list under construction per open brace, with the root
 * at index 0, and _current is the node that takes text, or null right after a list closed. A list
 * that trap accepts becomes the child of its owner node; a refused one returns to the _free pool
 * that create draws on. Depth, escape and previous byte stay in members, so a chunk may end
 * anywhere, and a brace error stops scanning until Reset.
 */
#include "KOSA5TclScan.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <typeinfo>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace KOSA5 {

namespace {

// Bytes with no meaning of their own to the scanner: they only add text.
struct PlainBytes {
  // PlainRunEnd's vector loop and _Consume test for the same four bytes; a new special byte has to
  // be added in all three places.
  bool plain[256];
  constexpr PlainBytes() : plain()
  {
    for (int b = 0; b < 256; ++b) plain[b] = b != '\\' && b != '{' && b != '}' && b != '\n';
  }
};
constexpr PlainBytes kPlain;

// Where the run of plain bytes starting at iFrom ends: 16 bytes at a time
// where the machine allows, long texts being most of an answer's bytes.
std::int64_t PlainRunEnd(const unsigned char* iData, std::int64_t iFrom, std::int64_t iEnd)
{
  std::int64_t j = iFrom;
#if defined(__SSE2__)
  const __m128i backslash = _mm_set1_epi8('\\'), open = _mm_set1_epi8('{'), close = _mm_set1_epi8('}'),
                newline = _mm_set1_epi8('\n');
  // Only whole blocks inside iEnd are loaded; the table loop below takes the rest. Bit k of the
  // mask stands for byte k, so a first '{' at offset 5 gives a mask ending in 100000, ctz 5 and
  // the result j + 5.
  while (j + 16 <= iEnd) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iData + j));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, backslash), _mm_cmpeq_epi8(b, open)),
                                     _mm_or_si128(_mm_cmpeq_epi8(b, close), _mm_cmpeq_epi8(b, newline)));
    if (const int mask = _mm_movemask_epi8(hit)) return j + __builtin_ctz(static_cast<unsigned>(mask));
    j += 16;
  }
#endif
  while (j < iEnd && kPlain.plain[iData[j]]) ++j;
  return j;
}

bool IsBlank(unsigned char iByte)
{
  return iByte == ' ' || iByte == '\t' || iByte == '\n' || iByte == '\r';
}

}  // namespace

TclScan::TclScan()
{
  _Start();
}

TclScan::~TclScan()
{
  _CleanData();
  _CleanFreeNodesList();
}

HRESULT TclScan::Reset()
{
  // Must come before _depth is cleared: it frees the levels from _depth down to 0 and would
  // otherwise miss the open lists.
  _CleanData();
  _CleanFreeNodesList();
  _line = 0;
  _prevByte = -1;
  _escape = false;
  _depth = 0;
  _failed = false;
  _Start();
  return S_OK;
}

bool TclScan::trap(int, TclNode*)
{
  return true;
}

void TclScan::trap_error(int, const char*)
{
}

void TclScan::_Start()
{
  for (Level& level : _levels) level = Level{};
  set(create());
}

TclNode* TclScan::create()
{
  if (TclNode* node = _free) {
    // recycle has already cleared pooled nodes; only the link used by the pool is left to reset.
    _free = node->next;
    node->next = nullptr;
    return node;
  }
  return new TclNode;
}

void TclScan::cleanNode(TclNode* iNode)
{
  iNode->child = iNode->next = iNode->more = iNode->last = nullptr;
  iNode->flags = TclNode::Space;
  iNode->length = 0;
  iNode->text[0] = '\0';
}

void TclScan::set(TclNode* iNode)
{
  Level& level = _levels[_depth];
  level.head = level.tail = level.cur = iNode;
  level.prev = nullptr;
  _current = iNode;
}

void TclScan::addSibling()
{
  Level& level = _levels[_depth];
  TclNode* node = create();
  level.tail->next = node;
  // Nodes have no back links, so the one before the tail is remembered for _Close, which may have
  // to unlink the tail.
  level.prev = level.tail;
  level.tail = level.cur = node;
  _current = node;
}

void TclScan::recycle(TclNode* iList)
{
  // Same worklist as TclNode::DeleteList, ending in the pool.
  TclNode* work = iList;
  while (work) {
    TclNode* node = work;
    work = node->next;
    // Children are put in front of the remaining work instead of recursing, so deep nesting costs
    // no stack: for A with children C and D, followed by B, the order is A, C, D, B.
    if (TclNode* kids = node->child) {
      TclNode* tail = kids;
      while (tail->next) tail = tail->next;
      tail->next = work;
      work = kids;
    }
    for (TclNode* seg = node->more; seg;) {
      TclNode* following = seg->more;
      cleanNode(seg);
      seg->next = _free;
      _free = seg;
      seg = following;
    }
    cleanNode(node);
    node->next = _free;
    _free = node;
  }
}

void TclScan::_CleanData()
{
  // Open lists are not linked to their owners yet: each level goes alone.
  for (int d = _depth; d >= 0; --d) {
    TclNode::DeleteList(_levels[d].head);
    _levels[d] = Level{};
  }
  _current = nullptr;
}

void TclScan::_CleanFreeNodesList()
{
  while (TclNode* node = _free) {
    _free = node->next;
    node->next = nullptr;
    delete node;
  }
}

void TclScan::_Fail(int iDepth, const char* iMessage)
{
  // Unlike a refusal by trap, this makes every later scan return E_FAIL until Reset.
  _failed = true;
  trap_error(iDepth, iMessage);
}

void TclScan::_AddData(int iByte)
{
  // Text after a closed list starts a new node: when trap keeps the list, a{b}c gives a node a
  // that owns b, then a node c.
  if (_current == nullptr) addSibling();
  _current->_Append(iByte, [this] { return create(); });
}

void TclScan::_AddRun(const unsigned char* iData, std::size_t iLength)
{
  if (_current == nullptr) addSibling();
  TclNode* node = _current;
  if (node->isSpace())
    for (std::size_t i = 0; i < iLength; ++i)
      if (!IsBlank(iData[i])) {
        node->flags &= ~TclNode::Space;
        break;
      }
  TclNode* seg = node->last ? node->last : node;
  while (iLength > 0) {
    // A run of TextSize + 1 bytes into an empty node fills the node's own text and puts the final
    // byte in one added segment; last then points at that segment, so the next run continues
    // there.
    if (seg->length == TclNode::TextSize) {
      TclNode* added = create();
      seg->more = added;
      node->last = added;
      seg = added;
    }
    const std::size_t n = std::min<std::size_t>(iLength, static_cast<std::size_t>(TclNode::TextSize - seg->length));
    std::memcpy(seg->text + seg->length, iData, n);
    seg->length = static_cast<std::int8_t>(seg->length + static_cast<int>(n));
    if (seg->length < TclNode::TextSize) seg->text[seg->length] = '\0';
    iData += n;
    iLength -= n;
  }
}

bool TclScan::_Open(bool iHash)
{
  if (_current == nullptr) addSibling();
  if (_depth == MaxOpenLists) {
    _Fail(_depth + 1, "tcl stack overflow");
    return false;
  }
  ++_depth;
  TclNode* node = create();
  if (iHash) node->flags |= TclNode::Hash;
  set(node);
  return true;
}

bool TclScan::_Close()
{
  if (_depth == 0) {
    _Fail(-1, "tcl stack underflow");
    return false;
  }
  TclNode* head = _levels[_depth].head;
  _levels[_depth] = Level{};
  --_depth;
  Level& level = _levels[_depth];
  TclNode* owner = level.cur;
  _current = owner;
  if (trap(_depth, head)) {
    owner->child = head;
  } else {
    recycle(head);
    // An appended node that only held blanks before a refused list carries
    // nothing: drop it, or every refused row would leave one node behind.
    if (owner != level.head && owner->isSpace() && owner->child == nullptr && level.prev) {
      level.prev->next = nullptr;
      level.tail = level.cur = level.prev;
      level.prev = nullptr;
      recycle(owner);
    }
  }
  _current = nullptr;
  return true;
}

bool TclScan::_Consume(int iByte)
{
  // Kept across chunks, so a '#' ending one chunk still marks a '{' opening the next.
  const int previous = _prevByte;
  _prevByte = iByte;
  if (_escape) {
    _escape = false;
    _AddData(iByte);
    return true;
  }
  switch (iByte) {
    case '\\':
      _escape = true;
      return true;
    case '{':
      return _Open(previous == '#');
    case '}':
      return _Close();
    case '\n':
      ++_line;
      break;
    default:
      break;
  }
  _AddData(iByte);
  return true;
}

HRESULT TclScan::scan(Reader& iReader, bool iLast)
{
  if (_failed) return E_FAIL;
  // A plain memory block is read in one run, without a call per byte.
  if (typeid(iReader) == typeid(MappedMemoryReader)) {
    std::int64_t n = 0;
    const unsigned char* data = static_cast<MappedMemoryReader&>(iReader).takeRest(n);
    std::int64_t i = 0;
    while (i < n) {
      const unsigned char c = data[i];
      if (!_escape && kPlain.plain[c]) {
        const std::int64_t j = PlainRunEnd(data, i + 1, n);
        _AddRun(data + i, static_cast<std::size_t>(j - i));
        // The run bypasses _Consume, so its last byte is recorded here; otherwise the '{' in ab#{
        // would not be seen as opening a hash list.
        _prevByte = data[j - 1];
        i = j;
        continue;
      }
      ++i;
      // Braces, the bytes between the runs, without the general step.
      if (!_escape && (c == '{' || c == '}')) {
        const int previous = _prevByte;
        _prevByte = c;
        if (!(c == '{' ? _Open(previous == '#') : _Close())) return E_FAIL;
      } else if (!_Consume(c)) {
        return E_FAIL;
      }
    }
  } else {
    for (int c = iReader.input(); c != -1; c = iReader.input())
      if (!_Consume(c)) return E_FAIL;
  }
  // Lists still open are normal between chunks and give 1, a success code; on the last chunk they
  // are an error.
  if (_depth == 0) return S_OK;
  if (!iLast) return 1;
  _Fail(_depth, "tcl unclosed curly brace");
  return E_FAIL;
}

void TclScan::print() const
{
  for (int d = 0; d < _depth; ++d)
    std::printf("[%d] cur=%p, head=%p, tail=%p\n", d, static_cast<void*>(_levels[d].cur),
                static_cast<void*>(_levels[d].head), static_cast<void*>(_levels[d].tail));
}

}  // namespace KOSA5
