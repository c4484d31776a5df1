#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

#include "KOSHResult.h"
#include "KOSPlxAny.h"
#include "KOSPlxKeyString.h"
#include "KOSPlxUTF8String.h"


// Sees the values a reader completes, before each goes into its container: a
// caller can turn the parts of a large text into results of its own while the
// text is read, and keep them out of the tree. The results stay the caller's
// to drop when the text is refused later.
class KOSPlxJsonVisitor {
 public:
  // An open container.
  struct Level {
    bool isObject;
    std::size_t start;    // its first member on the reader's stack of its kind
    KOSPlxKeyString key;  // in an object: the key of the member being read
    std::size_t leftOut = 0;  // in an object: members that Visit left out
  };
  using Member = std::pair<KOSPlxKeyString, KOSPlxAny>;

  // Where a value sits: one level per enclosing container, outermost first
  // (level 0 is the root container). Valid during the visit only.
  class Path {
   public:
    Path(const Level* iLevels, std::size_t iDepth, const Member* iMembers, std::size_t iMemberCount,
         std::size_t iElementCount)
        : _levels(iLevels), _depth(iDepth), _members(iMembers), _memberCount(iMemberCount), _elementCount(iElementCount)
    {
    }
    // Enclosing containers: 0 for the root value itself.
    int Depth() const { return static_cast<int>(_depth); }
    bool IsObject(int iLevel) const { return _levels[iLevel].isObject; }
    // In an object: the key of the member being read (empty in an array).
    const KOSPlxKeyString& Key(int iLevel) const { return _levels[iLevel].key; }
    // Members already in the container (for an array, the value's 0-based
    // position when no element before it was left out).
    std::size_t Count(int iLevel) const { return _End(iLevel) - _levels[iLevel].start; }
    // In an object: the value of a member read before this one, or null.
    const KOSPlxAny* MemberValue(int iLevel, const KOSPlxKeyString& iKey) const
    {
      if (!IsObject(iLevel)) return nullptr;
      for (std::size_t i = _levels[iLevel].start, end = _End(iLevel); i < end; ++i)
        if (_members[i].first == iKey) return &_members[i].second;
      return nullptr;
    }

   private:
    // Members of a level end where the next deeper level of its kind starts.
    std::size_t _End(int iLevel) const
    {
      const bool object = _levels[iLevel].isObject;
      for (std::size_t l = static_cast<std::size_t>(iLevel) + 1; l < _depth; ++l)
        if (_levels[l].isObject == object) return _levels[l].start;
      return object ? _memberCount : _elementCount;
    }
    const Level* _levels;
    std::size_t _depth;
    const Member* _members;
    std::size_t _memberCount, _elementCount;
  };

  // What becomes of an object that closes (see Close).
  enum class Closing { Keep, Empty, LeaveOut };

  // With iEmptiesLeftOut, an object all of whose members were left out is
  // shown (and kept) as an empty object, its members never built. Objects
  // other than the root that close with a depth up to iMaxCloseDepth go to
  // Close (none by default).
  explicit KOSPlxJsonVisitor(int iMaxDepth, bool iEmptiesLeftOut = false, int iMaxCloseDepth = 0)
      : _maxDepth(iMaxDepth), _maxCloseDepth(iMaxCloseDepth), _emptiesLeftOut(iEmptiesLeftOut)
  {
  }
  virtual ~KOSPlxJsonVisitor() = default;
  // Only values with a depth up to this are shown.
  int MaxDepth() const { return _maxDepth; }
  int MaxCloseDepth() const { return _maxCloseDepth; }
  bool EmptiesLeftOut() const { return _emptiesLeftOut; }
  // ioValue may be changed. false leaves it out: an array goes without it, an
  // object keeps its key (still refused twice) with an unset value. The root
  // value is always kept.
  virtual bool Visit(const Path& iPath, KOSPlxAny& ioValue) = 0;
  // An object's members [ioFirst, ioLast) when it closes, before it is
  // built; iPath is where the object sits. Values may be moved out of the
  // members. Keep builds it and shows it to Visit as usual, Empty makes it
  // an empty object instead, LeaveOut leaves it out as a false Visit does,
  // without a Visit. Large records are taken this way in one call each.
  virtual Closing Close(const Path& iPath, Member* ioFirst, Member* ioLast)
  {
    (void)iPath;
    (void)ioFirst;
    (void)ioLast;
    return Closing::Keep;
  }

 private:
  int _maxDepth;
  int _maxCloseDepth;
  bool _emptiesLeftOut;
};

// Parses JSON text (RFC 8259, UTF-8) into a variant in one pass: objects
// become maps in the text's key order, arrays untyped lists, strings String
// values, true/false Boolean, null Void. An integer literal that fits 32 bits
// is an Int, one that fits 64 bits an Int64, any other a Double; a number with
// a fraction or an exponent is always a Double, read to the nearest double.
// Refused: anything after the value, invalid UTF-8, lone surrogates, a key
// twice in one object, nesting deeper than kMaxDepth. Nothing recurses on the
// text, so no input can exhaust the stack. A parser is used by one thread at a
// time; separate parsers may run at once.
class KOSPlxJson {
 public:
  static constexpr int kMaxDepth = 512;

  // S_OK with the value in oValue; E_FAIL for text that is not accepted
  // (oValue unset, GetErrorText and GetErrorOffset say why and where).
  HRESULT parse(const KOSPlxUTF8String& iText, KOSPlxAny& oValue);
  HRESULT parse(std::string_view iText, KOSPlxAny& oValue);
  // The same for a zero-terminated text; E_INVALIDARG for a null pointer.
  HRESULT ParseLargeJsonString(const char* iText, KOSPlxAny& oValue);

  // Kept for callers that ask for it: doubles are always read to the nearest
  // value, so every double that a text stream writes reads back bit-exact.
  void ActivateConsistentDoubleUnstream() { _consistentDouble = true; }
  // Shows the values of later parses to iVisitor (null for none), which must
  // outlive them.
  void SetVisitor(KOSPlxJsonVisitor* iVisitor) { _visitor = iVisitor; }

  // Why and where (byte offset in the text) the last parse failed; empty and
  // 0 after a success.
  const KOSPlxUTF8String& GetErrorText() const { return _error; }
  std::size_t GetErrorOffset() const { return _errorOffset; }

 private:
  HRESULT _Parse(const char* iText, std::size_t iLength, KOSPlxAny& oValue);

  KOSPlxUTF8String _error;
  std::size_t _errorOffset = 0;
  bool _consistentDouble = false;
  KOSPlxJsonVisitor* _visitor = nullptr;
};
