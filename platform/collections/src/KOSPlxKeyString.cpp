#include "KOSPlxKeyString.h"

#include <array>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace {

class InternTable {
 public:
  const KOSPlxKeyStringEntry* Intern(KOSUnicodeString&& iText)
  {
    const std::uint32_t hash = iText.ComputeHashKey();
    Shard& shard = _shards[hash % kShards];
    const std::u16string_view view(iText.Units());
    {
      std::shared_lock lock(shard.mutex);
      if (auto it = shard.entries.find(view); it != shard.entries.end()) return it->second;
    }
    std::unique_lock lock(shard.mutex);
    if (auto it = shard.entries.find(view); it != shard.entries.end()) return it->second;
    std::string utf8 = iText.ConvertToUTF8();
    // Never freed: keys are handed out as bare pointers for the process's life.
    auto* entry = new KOSPlxKeyStringEntry{std::move(iText), std::move(utf8), hash};
    shard.entries.emplace(std::u16string_view(entry->text.Units()), entry);
    return entry;
  }

 private:
  static constexpr std::size_t kShards = 64;
  struct Shard {
    std::shared_mutex mutex;
    std::unordered_map<std::u16string_view, const KOSPlxKeyStringEntry*> entries;
  };
  std::array<Shard, kShards> _shards;
};

InternTable& Table()
{
  static InternTable* table = new InternTable;  // outlives every static that holds a key
  return *table;
}

const KOSPlxKeyStringEntry* InternText(KOSUnicodeString&& iText)
{
  if (iText.IsEmpty()) return nullptr;
  return Table().Intern(std::move(iText));
}

}  // namespace

KOSPlxKeyString::KOSPlxKeyString(const char* iUTF8)
    : _entry(iUTF8 && *iUTF8 ? InternText(KOSUnicodeString(iUTF8)) : nullptr)
{
}

KOSPlxKeyString::KOSPlxKeyString(std::string_view iUTF8)
    : _entry(iUTF8.empty() ? nullptr : InternText(KOSUnicodeString(iUTF8)))
{
}

KOSPlxKeyString::KOSPlxKeyString(const KOSUnicodeString& iText) : _entry(InternText(KOSUnicodeString(iText))) {}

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
