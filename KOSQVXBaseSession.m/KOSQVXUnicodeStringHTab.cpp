/*
 * Keeps a map from string to string on top of a generic table of untyped pointers. Each pair lives
 * in a heap entry that also stores the key's hash; the map owns the entries and deletes them on
 * removal and destruction. Lookups go through a temporary probe entry, so hashing and comparison
 * work the same for probes and stored entries. The whole map can also be turned into one
 * length-prefixed text and read back, where each pair read is stored through the ordinary insert
 * path.
 */
#include "KOSQVXUnicodeStringHTab.h"

#include <string>

#include "KOSQvxAsserts.h"

namespace {

// A whole text of decimal digits that fits an int; false otherwise.
bool ReadCount(std::u16string_view iText, std::size_t iBegin, std::size_t iEnd, int& oValue)
{
  // An empty range is refused, so a bare "H" is malformed rather than a count of zero.
  if (iBegin >= iEnd) return false;
  long long value = 0;
  for (std::size_t i = iBegin; i < iEnd; ++i) {
    if (iText[i] < u'0' || iText[i] > u'9') return false;
    value = value * 10 + (iText[i] - u'0');
    // Testing after each digit keeps value small enough that the next multiplication cannot
    // overflow, however long the digit run is.
    if (value > 0x7FFFFFFF) return false;
  }
  oValue = static_cast<int>(value);
  return true;
}

KOSUnicodeString Number(int iValue) { return KOSUnicodeString(std::to_string(iValue)); }

}  // namespace

KOSQVXUnicodeStringHTab::KOSQVXUnicodeStringHTab(int iSize) : _table(iSize, &HashOf, &CompareEntries) {}

KOSQVXUnicodeStringHTab::~KOSQVXUnicodeStringHTab() { Clear(); }

unsigned int KOSQVXUnicodeStringHTab::HashOf(void* iEntry) { return static_cast<Entry*>(iEntry)->hash; }

int KOSQVXUnicodeStringHTab::CompareEntries(void* iEntry1, void* iEntry2)
{
  const Entry* a = static_cast<Entry*>(iEntry1);
  const Entry* b = static_cast<Entry*>(iEntry2);
  // Only equality is reported: 0 for a match, 1 for anything else, a null entry included. The
  // result gives no ordering.
  return a && b && a->hash == b->hash && a->key == b->key ? 0 : 1;
}

KOSQVXUnicodeStringHTab::Entry* KOSQVXUnicodeStringHTab::Find(const KOSUnicodeString& iKey) const
{
  // The probe's value stays empty because hashing and comparison look only at the hash and the
  // key.
  Entry probe{iKey, iKey.ComputeHashKey(), {}};
  return static_cast<Entry*>(_table.Locate(&probe));
}

void KOSQVXUnicodeStringHTab::Clear()
{
  for (int i = 0; i < _table.Size(); ++i) delete static_cast<Entry*>(_table.Get(i));
  _table.RemoveAll();
}

HRESULT KOSQVXUnicodeStringHTab::ContainsKey(const KOSUnicodeString& iKey) const
{
  return Find(iKey) ? S_OK : S_FALSE;
}

HRESULT KOSQVXUnicodeStringHTab::Get(int iIndex, KOSUnicodeString& oKey, KOSUnicodeString& oValue) const
{
  const Entry* entry = static_cast<Entry*>(_table.Get(iIndex));
  if (!entry) return E_FAIL;
  oKey = entry->key;
  oValue = entry->value;
  return S_OK;
}

HRESULT KOSQVXUnicodeStringHTab::GetString(const KOSUnicodeString& iKey, KOSUnicodeString& oValue) const
{
  oValue = KOSUnicodeString();
  const Entry* entry = Find(iKey);
  if (!entry) return S_FALSE;
  oValue = entry->value;
  return S_OK;
}

HRESULT KOSQVXUnicodeStringHTab::PutString(const KOSUnicodeString& iKey, const KOSUnicodeString& iValue)
{
  // A known key keeps its entry and only the value changes, so its hash stays valid. S_FALSE tells
  // the caller that a value was replaced, S_OK that a pair was added.
  if (Entry* entry = Find(iKey)) {
    entry->value = iValue;
    return S_FALSE;
  }
  auto* entry = new Entry{iKey, iKey.ComputeHashKey(), iValue};
  // Ownership passes to the table only when Insert returns 1; otherwise the entry is still ours to
  // delete.
  if (_table.Insert(entry) != 1) {
    delete entry;
    return E_FAIL;
  }
  return S_OK;
}

HRESULT KOSQVXUnicodeStringHTab::RemoveKey(const KOSUnicodeString& iKey)
{
  Entry probe{iKey, iKey.ComputeHashKey(), {}};
  Entry* removed = static_cast<Entry*>(_table.Remove(&probe));
  if (!removed) return S_FALSE;
  delete removed;
  return S_OK;
}

HRESULT KOSQVXUnicodeStringHTab::Marshall(KOSUnicodeString& oText) const
{
  // One pair "ab" and "xyz" gives "H1K2KabV3Vxyz". Because lengths are written out, keys and
  // values may themselves contain K, V or digits.
  KOSUnicodeString text = "H" + Number(_table.Size());
  for (int i = 0; i < _table.Size(); ++i) {
    const Entry* entry = static_cast<Entry*>(_table.Get(i));
    text += "K" + Number(entry->key.GetLengthInChar()) + "K" + entry->key;
    text += "V" + Number(entry->value.GetLengthInChar()) + "V" + entry->value;
  }
  oText = text;
  return S_OK;
}

HRESULT KOSQVXUnicodeStringHTab::Unmarshall(const KOSUnicodeString& iText)
{
  const std::u16string_view text = iText.Units();
  // Pairs already in the map are not cleared: the text is merged into them, and equal keys take
  // the new value.
  if (text.empty()) return S_FALSE;
  if (text[0] != u'H') {
    __QvxAssertionFailed(__FILE__, __LINE__, "BuildFromKOSUnicodeString : no H");
    return E_FAIL;
  }
  int count = 0;
  // Without any K there can be no pair, so only a count of zero, as in "H0", is accepted.
  const std::size_t firstK = text.find(u'K', 1);
  if (firstK == std::u16string::npos) {
    if (!ReadCount(text, 1, text.size(), count) || count != 0) {
      __QvxAssertionFailed(__FILE__, __LINE__, "BuildFromKOSUnicodeString pb");
      return E_FAIL;
    }
    return S_OK;
  }
  if (!ReadCount(text, 1, firstK, count)) {
    __QvxAssertionFailed(__FILE__, __LINE__, "BuildFromKOSUnicodeString pb");
    return E_FAIL;
  }
  // One "<mark><length><mark>" header then that many units; false when it
  // does not fit the text. iMinimum is the least length allowed.
  auto piece = [&text](std::size_t& ioPos, char16_t iMark, int iMinimum, KOSUnicodeString& oValue) {
    if (ioPos >= text.size() || text[ioPos] != iMark) return false;
    const std::size_t close = text.find(iMark, ioPos + 1);
    if (close == std::u16string::npos || close < ioPos + 2) return false;
    int length = 0;
    if (!ReadCount(text, ioPos + 1, close, length) || length < iMinimum) return false;
    // Comparing with what is left after the closing mark avoids adding an unchecked length to a
    // position. In "H1K2KabV3Vxyz" the key's closing mark is at 4, so the key starts at 5 and
    // ioPos moves to 7, the V.
    if (static_cast<std::size_t>(length) > text.size() - close - 1) return false;
    oValue = KOSUnicodeString(std::u16string_view(text).substr(close + 1, static_cast<std::size_t>(length)));
    ioPos = close + 1 + static_cast<std::size_t>(length);
    return true;
  };
  HRESULT result = S_FALSE;
  std::size_t pos = firstK;
  for (int read = 0; read < count && pos < text.size(); ++read) {
    KOSUnicodeString key, value;
    if (!piece(pos, u'K', 1, key) || !piece(pos, u'V', 0, value)) {
      __QvxAssertionFailed(__FILE__, __LINE__, "KOSQVXUnicodeStringHTab::BuildFromKOSUnicodeString pb");
      return E_FAIL;
    }
    // A malformed later pair ends the read with E_FAIL, but pairs stored before it remain. On
    // success the caller gets the result of the last PutString.
    result = PutString(key, value);
    if (FAILED(result)) return result;
  }
  return result;
}
