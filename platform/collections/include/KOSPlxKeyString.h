#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "KOSUnicodeString.h"

// One interned text; entries live until the process ends and never change.
struct KOSPlxKeyStringEntry {
  KOSUnicodeString text;
  std::string utf8;
  std::uint32_t hash;  // text.ComputeHashKey()
};

// An interned key string: two keys with the same text are the same key, so
// copying is a pointer copy and == is a pointer comparison. Building one
// from text looks it up in a process-wide table that any thread may use at
// once (sharded, a reader-writer lock per shard). The empty key needs no
// lookup.
class KOSPlxKeyString {
 public:
  KOSPlxKeyString() = default;
  // From UTF-8; a null pointer gives the empty key.
  KOSPlxKeyString(const char* iUTF8);
  KOSPlxKeyString(std::string_view iUTF8);
  KOSPlxKeyString(const std::string& iUTF8) : KOSPlxKeyString(std::string_view(iUTF8)) {}
  KOSPlxKeyString(const KOSUnicodeString& iText);
  // From UTF-16 code units; no units give the empty key.
  static KOSPlxKeyString FromUnits(std::u16string_view iUnits);

  bool IsEmpty() const { return _entry == nullptr; }
  const KOSUnicodeString& GetString() const { return _entry ? _entry->text : EmptyText(); }
  // The UTF-8 form, zero-terminated; valid for the life of the process.
  const std::string& GetUTF8() const { return _entry ? _entry->utf8 : EmptyUTF8(); }
  const char* c_str() const { return GetUTF8().c_str(); }
  int GetLengthInChar() const { return GetString().GetLengthInChar(); }
  // The text's ComputeHashKey; 0x811C9DC5 (the hash of no text) for the empty key.
  std::uint32_t GetHashKey() const { return _entry ? _entry->hash : 2166136261u; }

  // Order of the texts (code units), not of the entries.
  int Compare(const KOSPlxKeyString& iOther) const
  {
    return _entry == iOther._entry ? 0 : GetString().Compare(iOther.GetString());
  }

  friend bool operator==(const KOSPlxKeyString& a, const KOSPlxKeyString& b) { return a._entry == b._entry; }
  friend std::strong_ordering operator<=>(const KOSPlxKeyString& a, const KOSPlxKeyString& b)
  {
    return a.Compare(b) <=> 0;
  }

 private:
  friend class KOSPlxAny;
  friend struct KOSPlxAnyAccess;
  explicit KOSPlxKeyString(const KOSPlxKeyStringEntry* iEntry) : _entry(iEntry) {}
  static const KOSUnicodeString& EmptyText();
  static const std::string& EmptyUTF8();

  const KOSPlxKeyStringEntry* _entry = nullptr;  // null for the empty key
};

template <>
struct std::hash<KOSPlxKeyString> {
  std::size_t operator()(const KOSPlxKeyString& iKey) const noexcept { return iKey.GetHashKey(); }
};
