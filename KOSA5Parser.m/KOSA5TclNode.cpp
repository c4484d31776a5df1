#include "KOSA5TclNode.h"

#include <cstdlib>
#include <new>
#include <vector>

#include "KOSPlxMemoryManager.h"
#include "KOSPlxTextStream.h"

namespace KOSA5 {

namespace {
constexpr int kNodeStrategy = 2;

void AppendEscaped(const TclNode& iNode, std::string& ioOut)
{
  for (const TclNode* seg = &iNode; seg; seg = seg->more)
    for (int i = 0; i < seg->length; ++i) {
      const char c = seg->text[i];
      if (c == '\\' || c == '{' || c == '}') ioOut += '\\';
      ioOut += c;
    }
}
}  // namespace

void* TclNode::operator new(std::size_t iSize)
{
  void* node = KOSPlxMemoryManager::Alloc(iSize, kNodeStrategy);
  // A scanner cannot go on without its node; the pool makes this rare.
  if (node == nullptr) std::abort();
  return node;
}

void TclNode::operator delete(void* iNode)
{
  KOSPlxMemoryManager::Free(iNode);
}

TclNode::~TclNode()
{
  DeleteList(child);
  child = nullptr;
  for (TclNode* seg = more; seg;) {
    TclNode* following = seg->more;
    seg->more = nullptr;
    delete seg;
    seg = following;
  }
  more = last = nullptr;
}

void TclNode::DeleteList(TclNode* iList)
{
  // Worklist linked through `next`: a node's child list is spliced in front
  // before the node goes, so nesting and length cost no stack.
  TclNode* work = iList;
  while (work) {
    TclNode* node = work;
    work = node->next;
    if (TclNode* kids = node->child) {
      TclNode* tail = kids;
      while (tail->next) tail = tail->next;
      tail->next = work;
      work = kids;
      node->child = nullptr;
    }
    node->next = nullptr;
    delete node;  // frees only its segments now
  }
}

void TclNode::addChar(int iByte)
{
  _Append(iByte, [] { return new TclNode; });
}

std::size_t TclNode::textLength() const
{
  std::size_t n = 0;
  for (const TclNode* seg = this; seg; seg = seg->more) n += static_cast<std::size_t>(seg->length);
  return n;
}

void TclNode::dump(std::string& ioOut) const
{
  AppendEscaped(*this, ioOut);
  if (child == nullptr) return;
  ioOut += '{';
  // One entry per open list: the next node of that list still to dump.
  std::vector<const TclNode*> open{child};
  while (!open.empty()) {
    const TclNode* node = open.back();
    if (node == nullptr) {
      open.pop_back();
      ioOut += '}';
      continue;
    }
    open.back() = node->next;
    AppendEscaped(*node, ioOut);
    if (node->child) {
      ioOut += '{';
      open.push_back(node->child);
    }
  }
}

void TclNode::dump(KOSPlxTextStream& ioStream) const
{
  std::string text;
  dump(text);
  ioStream << std::string_view(text);
}

KOSPlxUTF8String TclNode::flatten() const
{
  std::string out;
  out.reserve(textLength());
  for (const TclNode* seg = this; seg; seg = seg->more) out.append(seg->text, static_cast<std::size_t>(seg->length));
  return out;
}

KOSUnicodeString TclNode::flattenAsString() const
{
  if (isFlat()) return KOSUnicodeString(std::string_view(text, static_cast<std::size_t>(length)));
  return flatten().ToUnicodeString();
}

}  // namespace KOSA5
