#include "KOSPlxKeyString.h"

#include <array>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace {

// A text with its hash, computed once per lookup.
struct HashedUnits {
  std::u16string_view units;
  std::size_t hash;
  friend bool operator==(const HashedUnits& a, const HashedUnits& b) { return a.hash == b.hash && a.units == b.units; }
};
struct HashedUnitsHash {
  std::size_t operator()(const HashedUnits& iKey) const noexcept { return iKey.hash; }
};

class InternTable {
 public:
  // The entry of iUnits; iOwned, when given, holds the same text and is
  // taken over if a new entry is made.
  const KOSPlxKeyStringEntry* Intern(std::u16string_view iUnits, KOSUnicodeString* iOwned)
  {
    const std::size_t hash = std::hash<std::u16string_view>()(iUnits);
    const HashedUnits key{iUnits, hash};
    // Entries never change or go, so each thread may keep pointers to the
    // ones it met last and check them without a lock.
    thread_local const KOSPlxKeyStringEntry* recent[kRecent] = {};
    const KOSPlxKeyStringEntry*& slot = recent[(hash >> 8) % kRecent];
    if (slot && std::u16string_view(slot->text.Units()) == iUnits) return slot;
    Shard& shard = _shards[hash % kShards];
    {
      std::shared_lock lock(shard.mutex);
      if (auto it = shard.entries.find(key); it != shard.entries.end()) return slot = it->second;
    }
    std::unique_lock lock(shard.mutex);
    if (auto it = shard.entries.find(key); it != shard.entries.end()) return slot = it->second;
    KOSUnicodeString text = iOwned ? std::move(*iOwned) : KOSUnicodeString(std::u16string(iUnits));
    std::string utf8 = text.ConvertToUTF8();
    const std::uint32_t textHash = text.ComputeHashKey();
    // Never freed: keys are handed out as bare pointers for the process's life.
    auto* entry = new KOSPlxKeyStringEntry{std::move(text), std::move(utf8), textHash};
    shard.entries.emplace(HashedUnits{std::u16string_view(entry->text.Units()), hash}, entry);
    return slot = entry;
  }

 private:
  static constexpr std::size_t kShards = 64;
  static constexpr std::size_t kRecent = 512;
  struct Shard {
    std::shared_mutex mutex;
    std::unordered_map<HashedUnits, const KOSPlxKeyStringEntry*, HashedUnitsHash> entries;
  };
  std::array<Shard, kShards> _shards;
};

InternTable& Table()
{
  static InternTable* table = new InternTable;  // outlives every static that holds a key
  return *table;
}

const KOSPlxKeyStringEntry* InternUTF8(std::string_view iUTF8)
{
  if (iUTF8.empty()) return nullptr;
  // Short ASCII keys, the common case, are looked up without building a string.
  constexpr std::size_t kShort = 128;
  if (iUTF8.size() <= kShort) {
    char16_t units[kShort];
    std::size_t i = 0;
    for (; i < iUTF8.size(); ++i) {
      const auto byte = static_cast<unsigned char>(iUTF8[i]);
      if (byte >= 0x80) break;
      units[i] = byte;
    }
    if (i == iUTF8.size()) return Table().Intern(std::u16string_view(units, i), nullptr);
  }
  KOSUnicodeString text(iUTF8);
  return Table().Intern(std::u16string_view(text.Units()), &text);
}

}  // namespace

KOSPlxKeyString::KOSPlxKeyString(const char* iUTF8) : _entry(iUTF8 ? InternUTF8(iUTF8) : nullptr) {}

KOSPlxKeyString::KOSPlxKeyString(std::string_view iUTF8) : _entry(InternUTF8(iUTF8)) {}

KOSPlxKeyString::KOSPlxKeyString(const KOSUnicodeString& iText)
    : _entry(iText.IsEmpty() ? nullptr : Table().Intern(std::u16string_view(iText.Units()), nullptr))
{
}

KOSPlxKeyString KOSPlxKeyString::FromUnits(std::u16string_view iUnits)
{
  return KOSPlxKeyString(iUnits.empty() ? nullptr : Table().Intern(iUnits, nullptr));
}

const KOSUnicodeString& KOSPlxKeyString::EmptyText()
{
  static const KOSUnicodeString* empty = new KOSUnicodeString;
  return *empty;
}

const std::string& KOSPlxKeyString::EmptyUTF8()
{
  static const std::string* empty = new std::string;
  return *empty;
}
