#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "KOSPlxUTF8String.h"
#include "KOSUnicodeString.h"

class KOSPlxTextStream;

namespace KOSA5 {

class TclScan;

// One node of a brace-list tree: a run of text and at most one nested list.
// Text lives in 38-byte segments: the node is its own first segment, further
// ones hang from `more`. A node owns its child list and its segments, never
// its `next`, which belongs to the list that holds it. Nodes come from the
// collections library's memory manager. Not copyable; one thread at a time.
class TclNode {
 public:
  static constexpr int TextSize = 38;
  enum Flag : std::uint8_t {
    Space = 1,  // every byte so far is a space, tab, line feed or carriage return
    Hash = 2,   // the list beginning with this node was opened by "#{"
  };

  TclNode* child = nullptr;  // first node of the nested list, when it was kept
  TclNode* next = nullptr;   // next node of the same list
  TclNode* more = nullptr;   // next text segment
  TclNode* last = nullptr;   // last text segment (first segment only); null while there is one
  std::uint8_t flags = Space;
  std::int8_t length = 0;    // text bytes in this segment, 0 to 38
  char text[TextSize] = {};  // NUL-terminated while length < 38

  TclNode() = default;
  // Frees the child list with its descendants and the further segments,
  // without recursion.
  ~TclNode();
  TclNode(const TclNode&) = delete;
  TclNode& operator=(const TclNode&) = delete;

  static void* operator new(std::size_t iSize);
  static void operator delete(void* iNode);

  // Appends one byte (-1 is ignored), adding a segment when the last is full.
  void addChar(int iByte);

  // Writes the text with "\", "{" and "}" escaped, then the child list
  // between braces, each of its nodes dumped the same way.
  void dump(KOSPlxTextStream& ioStream) const;
  // The same, appended to a byte string.
  void dump(std::string& ioOut) const;
  // The text of every segment, in order (never the child list), as UTF-8.
  KOSPlxUTF8String flatten() const;
  // The same text as a string of the system; a flat and a multi-segment node
  // decode alike.
  KOSUnicodeString flattenAsString() const;
  // True when the whole text fits the first segment with room left.
  bool isFlat() const { return more == nullptr && length != TextSize; }
  bool isSpace() const { return (flags & Space) != 0; }
  bool isHash() const { return (flags & Hash) != 0; }
  // Total number of text bytes over all segments.
  std::size_t textLength() const;

  // Deletes iList and every node after it with their descendants and
  // segments, without recursion; null is ignored.
  static void DeleteList(TclNode* iList);

 private:
  friend class TclScan;

  // Appends a byte; iNewSegment() supplies a segment when the last is full.
  template <class NewSegment>
  void _Append(int iByte, NewSegment&& iNewSegment)
  {
    if (iByte == -1) return;
    if (iByte != ' ' && iByte != '\t' && iByte != '\n' && iByte != '\r') flags &= ~Space;
    TclNode* seg = last ? last : this;
    if (seg->length == TextSize) {
      TclNode* added = iNewSegment();
      seg->more = added;
      last = added;
      seg = added;
    }
    seg->text[seg->length++] = static_cast<char>(iByte);
    if (seg->length < TextSize) seg->text[seg->length] = '\0';
  }
};

}  // namespace KOSA5
