/*
 * Turns the fields of a row, given as parsed nodes or as variants, into typed values, and finds
 * the row definition for a tag. ConvertNode() unwraps the nesting a column declares and passes
 * each text to ConvertText(); ConvertAny() does the same job for variants, and both share
 * ConvertByKind(). A column that announces a size leaves it in the context for the list after it,
 * so the fields of a row must be converted in order.
 */
#include "KOSA5CsvContext.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "KOSA5CsvRowDefinition.h"
#include "KOSA5Dates.h"
#include "KOSA5DefinitionLoader.h"
#include "KOSA5FieldDescription.h"
#include "KOSA5TclNode.h"
#include "KOSFatalCheck.h"
#include "KOSPlxAtoInt64.h"
#include "KOSPlxFtoA.h"
#include "KOSPlxHex.h"
#include "KOSPlxKind.h"
#include "KOSPlxTextStream.h"
#include "KOSQVXPlxHelpers.h"
#include "KOSQvxAsserts.h"

namespace KOSA5 {

namespace {

// A node's whole text, zero-terminated: in place for a flat node, joined
// only when it spans several segments, into a buffer of the thread's that the
// next long text reuses (a factory that reads a node while one is held gets
// a buffer of its own).
class NodeText {
 public:
  explicit NodeText(const TclNode* iNode)
  {
    // A null node keeps the default view of an empty literal, so c_str() still gives a terminated
    // string.
    if (!iNode) return;
    if (iNode->isFlat()) {
      _view = std::string_view(iNode->text, static_cast<std::size_t>(iNode->length));
      return;
    }
    thread_local std::string shared;
    thread_local bool sharedHeld = false;
    // Clearing the shared buffer while an outer NodeText still views it would change that text
    // under its reader.
    std::string& buffer = sharedHeld ? _own : shared;
    if (&buffer == &shared) {
      sharedHeld = true;
      _held = &sharedHeld;
      _shared = &shared;
    }
    buffer.clear();
    for (const TclNode* seg = iNode; seg; seg = seg->more)
      buffer.append(seg->text, static_cast<std::size_t>(seg->length));
    _view = buffer;
  }
  ~NodeText()
  {
    // Set just by the object that took the shared buffer; one with a flat text or its own buffer
    // has nothing to give back.
    if (!_held) return;
    *_held = false;
    // A rare huge text does not stay with the thread.
    if (_shared->capacity() > kKept) std::string().swap(*_shared);
  }
  // A copy would give the shared buffer back twice, and could view the _own buffer of an object
  // already gone.
  NodeText(const NodeText&) = delete;
  NodeText& operator=(const NodeText&) = delete;
  const char* c_str() const { return _view.data(); }
  int length() const { return static_cast<int>(_view.size()); }
  std::string_view view() const { return _view; }

 private:
  // 1,048,576 bytes; a larger shared buffer is dropped after use.
  static constexpr std::size_t kKept = 1 << 20;
  std::string _own;
  bool* _held = nullptr;
  std::string* _shared = nullptr;
  std::string_view _view{""};
};

void BuildEmpty(const FieldDescription& iColumn, KOSPlxAny& oValue)
{
  if (iColumn.IsMultiValued()) KOSQVXPlxHelpers::BuildEmptyElementInsideAList(iColumn.kind, oValue);
  else KOSQVXPlxHelpers::BuildEmptyTarget(iColumn.kind, false, oValue);
}

HRESULT ConvertBoolean(std::string_view iText, KOSPlxAny& oValue)
{
  // The spellings are exact: "tRUE" or "yes" fails and leaves oValue as it was.
  if (iText == "1" || iText == "true" || iText == "TRUE" || iText == "True") {
    oValue = KOSPlxAny(true);
    return S_OK;
  }
  if (iText == "0" || iText == "false" || iText == "FALSE" || iText == "False") {
    oValue = KOSPlxAny(false);
    return S_OK;
  }
  return E_FAIL;
}

// The kinds shared by the node and the variant forms. oHandled is false for
// a kind without a text rule here.
HRESULT ConvertByKind(int iKind, const char* iText, int iLength, KOSPlxAny& oValue, bool& oHandled)
{
  oHandled = true;
  std::string_view text(iText, static_cast<std::size_t>(iLength));
  switch (iKind) {
    case KOSPlxKind::Int: {
      std::int64_t number = 0;
      HRESULT rc = omxatoint64(text, number);
      // Keeps the low 32 bits, so 4294967295 becomes -1; the result code speaks for the 64-bit
      // parse alone.
      oValue = KOSPlxAny(static_cast<int>(static_cast<std::int32_t>(static_cast<std::uint32_t>(number))));
      return rc;
    }
    case KOSPlxKind::Int64: {
      std::int64_t number = 0;
      HRESULT rc = omxatoint64(text, number);
      oValue = KOSPlxAny(static_cast<long long>(number));
      return rc;
    }
    case KOSPlxKind::Double: {
      double number = 0.0;
      // No length is passed here, so iText has to be zero-terminated.
      int ok = KOSPlxAtoF(iText, number);
      oValue = KOSPlxAny(number);
      return ok ? S_OK : E_FAIL;
    }
    case KOSPlxKind::Bytes:
    case KOSPlxKind::Binary: {
      unsigned char local[16];
      std::vector<unsigned char> heap;
      // Two digits make a byte: 32 digits need 16 bytes and stay in the local array, 34 need 17
      // and go to the heap.
      int capacity = iLength / 2;
      unsigned char* bytes = local;
      if (capacity > 16) {
        heap.resize(static_cast<std::size_t>(capacity));
        bytes = heap.data();
      }
      int count = KOSPlx::HexToBytes(iText, iLength, bytes, capacity);
      if (count < 0) return E_FAIL;
      oValue.SetBytes(bytes, static_cast<std::size_t>(count));
      return S_OK;
    }
    case KOSPlxKind::Boolean: return ConvertBoolean(text, oValue);
    case KOSPlxKind::Uuid: {
      unsigned char bytes[KOSUuid::kSize];
      // The text must decode to exactly 16 bytes; a shorter result fails like an unreadable one.
      if (KOSPlx::HexToBytes(iText, iLength, bytes, 16) != 16) return E_FAIL;
      oValue = KOSPlxAny(KOSUuid(bytes));
      return S_OK;
    }
    case KOSPlxKind::Time: {
      std::int64_t time = convert_date_ISOA8601_WITH_SLASH_AROBASE(iText);
      // A negative result means failure, so no time below zero is ever stored from text.
      if (time < 0) return E_FAIL;
      oValue = KOSPlxAny(static_cast<long long>(time));
      return S_OK;
    }
    case KOSPlxKind::Identifier: oValue = KOSPlxAny(KOSPlxKeyString(text)); return S_OK;
    default: oHandled = false; return E_FAIL;
  }
}

}  // namespace

CsvContext::CsvContext() = default;
CsvContext::~CsvContext() = default;

HRESULT CsvContext::AddDefinition(CsvRowDefinition* iDefinition)
{
  if (!iDefinition) return E_FAIL;
  // Appended even when its tag is already indexed, so DumpDefinitions() shows a definition that
  // FindDefinition() does not return.
  _definitions.Append(iDefinition);
  // The first definition of a tag stays indexed: a later one never retypes it.
  _byTag.emplace(iDefinition->GetCsvTag(), iDefinition);
  return S_OK;
}

HRESULT CsvContext::AddDefinitions(const KOSPlxList<CsvRowDefinition>& iDefinitions)
{
  // A null entry is refused by AddDefinition() and passed over; the others are still added.
  for (int i = 1; i <= iDefinitions.Size(); ++i) AddDefinition(iDefinitions.Get(i));
  return S_OK;
}

void CsvContext::AddDefinitionLoader(DefinitionLoader* iLoader)
{
  if (iLoader) _loaders.Append(iLoader);
}

void CsvContext::Clear()
{
  _byTag.clear();
  _definitions.RemoveAll();
  _loaders.RemoveAll();
}

CsvRowDefinition* CsvContext::FindDefinition(const KOSUnicodeString& iTag)
{
  auto found = _byTag.find(iTag);
  if (found != _byTag.end()) return found->second;
  KOSPlxKeyString tag(iTag);
  for (int i = 1; i <= _loaders.Size(); ++i) {
    // Loaders are asked in the order they were added, and the first that knows the tag wins. Its
    // definition is then indexed, so the next lookup asks no loader.
    KOSPlxSR<CsvRowDefinition> loaded = _loaders.Get(i)->LoadDefinition(tag);
    if (!loaded) continue;
    // Under any other tag the definition would be indexed where this lookup never finds it, and be
    // loaded again each time.
    if (!(loaded->GetCsvTag() == iTag))
      KOSFatalCheckFailed("pLoadedDefinition->GetCsvTag() == iTag", "KOSA5CsvContext", __LINE__);
    AddDefinition(loaded.get());
    return loaded.get();
  }
  return nullptr;
}

void CsvContext::DumpDefinitions(KOSPlxTextStream& ioStream) const
{
  for (int i = 1; i <= _definitions.Size(); ++i) {
    const CsvRowDefinition* definition = _definitions.Get(i);
    ioStream << "{" << definition->GetCsvTag() << "} ";
    definition->TCLDump(ioStream, 1, 0);
    ioStream << "\n";
  }
}

HRESULT CsvContext::ConvertText(const FieldDescription& iColumn, const TclNode* iNode, KOSPlxAny& oValue)
{
  NodeText text(iNode);
  // The factory comes before the other rules, so it also gets empty text and kinds that have no
  // rule here.
  if (iColumn.factory) return iColumn.factory->BuildValue(text.c_str(), text.length(), iColumn, oValue);
  if (iColumn.Has(FieldDescription::AcceptEmpty) && text.length() == 0) {
    BuildEmpty(iColumn, oValue);
    return S_OK;
  }
  if (iColumn.kind < 0 || iColumn.kind > 23) return E_FAIL;
  if (iColumn.kind == KOSPlxKind::String || iColumn.kind == KOSPlxKind::Text2) {
    const std::size_t length = static_cast<std::size_t>(text.length());
    // The cache is searched by the raw UTF-8 bytes, so a repeated text is neither decoded nor
    // built again.
    if (const KOSPlxAny* kept = _texts.Find(text.c_str(), length)) {
      oValue = *kept;
      return S_OK;
    }
    KOSUnicodeString value;
    value.BuildFromUTF8(text.c_str(), length);
    oValue = KOSPlxAny(std::move(value));
    _texts.Keep(oValue);
    return S_OK;
  }
  bool handled = false;
  // A kind without a text rule already comes back as E_FAIL, so the flag needs no look.
  return ConvertByKind(iColumn.kind, text.c_str(), text.length(), oValue, handled);
}

HRESULT CsvContext::ConvertNode(const FieldDescription& iColumn, const TclNode* iNode, KOSPlxAny& oValue)
{
  // A void column takes its field without touching oValue or a pending size.
  if (iColumn.kind == KOSPlxKind::Void) return S_OK;
  const TclNode* node = iNode;
  // Each level steps into the child of a node that stands alone: with flatten 2, the conversion
  // starts at the grandchild of iNode. A sibling on the way means the data is not nested as
  // declared.
  for (int level = 1; level <= iColumn.flatten; ++level) {
    // The last level of a ranked column is not opened, because ConvertRankedList() needs the
    // siblings that the next test refuses.
    if (level == iColumn.flatten && iColumn.Has(FieldDescription::WithRank))
      return ConvertRankedList(iColumn, node, oValue);
    if (!node || node->next) return E_FAIL;
    if (!node->child) {
      if (!iColumn.Has(FieldDescription::AcceptEmpty)) return E_FAIL;
      break;  // keep the last node that exists
    }
    node = node->child;
  }
  if (!node) return E_FAIL;

  if (!node->child) {
    HRESULT rc = ConvertText(iColumn, node, oValue);
    if (iColumn.GetIsSizeOfNextColumn()) {
      // The number is held for the list that follows. A value that is neither an int nor an int64
      // counts as size 0.
      _expectingSize = true;
      int size = 0;
      if (oValue.TryGetInt(size) != S_OK) {
        std::int64_t wide = 0;
        if (oValue.TryGetInt64(wide) == S_OK) size = static_cast<int>(wide);
      }
      _expectedSize = size;
    } else {
      // A plain value cancels a pending size, so that a later list is not measured against it.
      _expectingSize = false;
    }
    return rc;
  }

  HRESULT rc = S_OK;
  bool expecting = _expectingSize;
  // The items are appended to this default, so a list without items keeps it.
  if (iColumn.IsMvDefaultGiven()) oValue = iColumn.mvDefault;
  if (expecting || iColumn.Has(FieldDescription::WithoutSize)) {
    _expectingSize = false;
    // A size of 0 followed by one empty item stands for the empty list. Without this return the
    // empty item would be converted and counted, and the size check would not see 0.
    if (_expectedSize == 0 && node->child->textLength() == 0 && !node->next) return S_OK;
  }
  for (const TclNode* item = node; item; item = item->next) {
    // A sibling without a child carries no value and is not counted.
    if (!item->child) continue;
    KOSPlxAny value;
    // A failed item is still stored, so that the count and the later positions stay right; rc
    // keeps the failure.
    if (FAILED(ConvertText(iColumn, item->child, value))) rc = E_FAIL;
    if (iColumn.IsMultiValued()) oValue.Append(std::move(value));
    else oValue = std::move(value);
  }
  // With 3 announced and two items read the field fails, but oValue still holds the two.
  if (expecting && oValue.Size() != _expectedSize) rc = E_FAIL;
  return rc;
}

HRESULT CsvContext::ConvertRankedList(const FieldDescription& iColumn, const TclNode* iNode, KOSPlxAny& oValue)
{
  oValue.BuildDefaultValue(KOSPlxKind::List, true, KOSPlxKind::Void);
  // Items come as a value followed by its rank, and the map sorts them: a with rank 5, then b with
  // rank 1, gives b, a. Gaps are not filled, and a rank given twice keeps the later value. oValue
  // is filled after the loop, so a failure leaves it an empty list.
  std::map<std::int64_t, KOSPlxAny> byRank;
  for (const TclNode* cur = iNode; cur;) {
    if (!cur->next) {
      // A last node without a partner ends the list when it is blank, or wraps one blank child.
      // Otherwise it is a value without a rank.
      if (cur->isSpace() && (!cur->child || (cur->child->isSpace() && !cur->child->child))) break;
      return E_FAIL;
    }
    const TclNode* rankNode = cur->next;
    if (!cur->isSpace() || !rankNode->isSpace() || !cur->child || !rankNode->child) return E_FAIL;
    std::int64_t rank = 0;
    HRESULT rc = omxatoint64(NodeText(rankNode->child).view(), rank);
    if (FAILED(rc)) return rc;
    KOSPlxAny value;
    rc = ConvertText(iColumn, cur->child, value);
    if (FAILED(rc)) return rc;
    byRank.insert_or_assign(rank, std::move(value));
    cur = rankNode->next;
  }
  for (auto& [rank, value] : byRank) oValue.Append(std::move(value));
  return S_OK;
}

HRESULT CsvContext::ConvertAny(const FieldDescription& iColumn, const KOSPlxAny& iInput, KOSPlxAny& oValue)
{
  if (iColumn.factory) {
    // A factory reads text, so a variant that yields no string is refused, even in a column that
    // accepts empty values.
    const KOSUnicodeString* text = iInput.AsString();
    if (!text) {
      __QvxAssertionFailed("KOSA5CsvContext", 269);
      return E_UNEXPECTED;
    }
    std::string narrow = text->ConvertToUTF8();
    return iColumn.factory->BuildValue(narrow.c_str(), static_cast<std::int32_t>(narrow.size()), iColumn, oValue);
  }
  const KOSUnicodeString* text = iInput.AsString();
  bool empty = iInput.IsUnset() || (text && text->IsEmpty());
  // A column without an owner name takes empty input as well, whatever its flags.
  if (empty && (iColumn.Has(FieldDescription::AcceptEmpty) || iColumn.ownerName.IsEmpty())) {
    BuildEmpty(iColumn, oValue);
    return S_OK;
  }
  // Callers see a single failure code: E_UNEXPECTED becomes E_FAIL here.
  return FAILED(ConvertAnyValue(iColumn, iInput, oValue)) ? E_FAIL : S_OK;
}

HRESULT CsvContext::ConvertAnyValue(const FieldDescription& iColumn, const KOSPlxAny& iInput, KOSPlxAny& oValue)
{
  // A value of the column's kind passes as it is, and so does a list for a multi-valued column,
  // whose elements are not looked at.
  if (iInput.GetKind() == iColumn.kind) {
    oValue = iInput;
    return S_OK;
  }
  if (iColumn.IsMultiValued() && iInput.IsList()) {
    oValue = iInput;
    return S_OK;
  }
  const KOSUnicodeString* text = iInput.AsString();
  if (!text) {
    __QvxAssertionFailed("KOSA5CsvContext", 303);
    return E_UNEXPECTED;
  }
  switch (iColumn.kind) {
    case KOSPlxKind::Int:
    case KOSPlxKind::Double:
    case KOSPlxKind::Boolean:
    case KOSPlxKind::Int64:
    case KOSPlxKind::Uuid:
    case KOSPlxKind::Time:
    case KOSPlxKind::Binary:
    case KOSPlxKind::Identifier: {
      std::string narrow = text->ConvertToUTF8();
      bool handled = false;
      return ConvertByKind(iColumn.kind, narrow.c_str(), static_cast<int>(narrow.size()), oValue, handled);
    }
    // The string is kept for kinds without a rule here; CsvRow::_CheckFieldType() then decides
    // whether the column can take it.
    default: oValue = iInput; return S_OK;
  }
}

}  // namespace KOSA5
