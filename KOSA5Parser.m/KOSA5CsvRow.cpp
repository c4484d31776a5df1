/*
 * Collects the fields of one row as typed values and presents them as a block of keyed values.
 * NextField() converts and appends one field at a time, in column order, and records failures on
 * the row; Finish() then settles the status and either marks the block as derivable from the
 * values or builds it at once. A derivable block is made on request, and an atomic pointer decides
 * which one stays when several readers make it together. Errors, processed data and extensions
 * live in a side structure created when first needed.
 */
#include "KOSA5CsvRow.h"

#include <algorithm>
#include <string>

#include "KOSA5CsvContext.h"
#include "KOSA5CsvRowDefinition.h"
#include "KOSA5FieldDescription.h"
#include "KOSA5TclBuildConsistentList.h"
#include "KOSA5TclNode.h"
#include "KOSFatalCheck.h"
#include "KOSPlxKind.h"
#include "KOSPlxTextStream.h"
#include "KOSQVXToolboxEnv.h"

namespace KOSA5 {

namespace {

const KOSPlxKeyString& EmptyKey()
{
  // Lets _ColumnKey() return a reference even when there is no such column.
  static const KOSPlxKeyString empty;
  return empty;
}

std::uint32_t ValueMask(const FieldDescription& iColumn, const KOSPlxAny& iValue)
{
  // With mvMask 4 and setMask 2, a multi-valued column gives 6 for a set value and 4 for an unset
  // one; a single-valued column gives 2 and 0.
  std::uint32_t mask = iColumn.IsMultiValued() ? iColumn.mvMask : 0;
  if (iColumn.setMask != 0 && !iValue.IsUnset()) mask |= iColumn.setMask;
  return mask;
}

const char* KindName(int iKind)
{
  switch (iKind) {
    case KOSPlxKind::Int: return "int";
    case KOSPlxKind::Double: return "double";
    case KOSPlxKind::Boolean: return "boolean";
    case KOSPlxKind::String: return "string";
    case KOSPlxKind::Void: return "void";
    case KOSPlxKind::Int64: return "int64";
    case KOSPlxKind::Uuid: return "uuid";
    case KOSPlxKind::Time: return "time";
    case KOSPlxKind::Binary: return "binary";
    case KOSPlxKind::Map: return "ext. set";
    // Other kinds, such as Identifier, leave the name blank in the dump.
    default: return "";
  }
}

void WriteValue(KOSPlxTextStream& ioStream, const FieldDescription& iColumn, const KOSPlxAny& iValue)
{
  // A multi-valued column may hold nothing, or one value outside a list. The brackets are added by
  // hand so that it still reads as a list: [] or [x].
  if (iColumn.IsMultiValued() && iValue.Size() < 2 && !iValue.IsList()) {
    ioStream << "[";
    if (iValue.Size() == 1) ioStream << iValue;
    ioStream << "]";
  } else {
    ioStream << iValue;
  }
}

}  // namespace

CsvRow::Values::Values(const Values& iOther)
{
  // Room for all the elements is made first, so that the loop does not have to grow the storage.
  reserve(iOther._size);
  for (const KOSPlxAny& value : iOther) push_back(value);
}

CsvRow::Values::~Values()
{
  // The elements were built in raw storage, so they are destroyed by hand. The storage goes back
  // to the pool unless it is the in-place buffer, which belongs to the object itself.
  for (std::uint32_t i = 0; i < _size; ++i) _data[i].~KOSPlxAny();
  if (!_InPlace()) KOSPlxAnyPool::Free(_data, _capacity * sizeof(KOSPlxAny));
}

void CsvRow::Values::reserve(std::size_t iCapacity)
{
  // Never shrinks: a request within the present capacity changes nothing.
  if (iCapacity <= _capacity) return;
  auto* grown = static_cast<KOSPlxAny*>(KOSPlxAnyPool::Allocate(iCapacity * sizeof(KOSPlxAny)));
  for (std::uint32_t i = 0; i < _size; ++i) {
    // Each element is moved, then its source destroyed, so no live object is left in the old
    // storage when it is freed. References into the values do not survive this.
    new (grown + i) KOSPlxAny(std::move(_data[i]));
    _data[i].~KOSPlxAny();
  }
  // _capacity must still be the old one here, since Free() is given the size that was allocated.
  if (!_InPlace()) KOSPlxAnyPool::Free(_data, _capacity * sizeof(KOSPlxAny));
  _data = grown;
  _capacity = static_cast<std::uint32_t>(iCapacity);
}

CsvRow::CsvRow(CsvRowDefinition* iDefinition) : _definition(iDefinition)
{
  if (!_definition) return;
  _definition->AddRef();
  _values.reserve(static_cast<std::size_t>(_definition->Columns()));
}

// Takes over a reference the caller already holds, which the destructor releases; adding another
// here would leak the definition. Unlike the public constructor, it needs a definition that is not
// null.
CsvRow::CsvRow(CsvRowDefinition* iDefinition, HeldDefinition) : _definition(iDefinition)
{
  _values.reserve(static_cast<std::size_t>(_definition->Columns()));
}

CsvRow* CsvRow::NewHeld(CsvRowDefinition* iDefinition)
{
  CsvRow* row = new CsvRow(iDefinition, HeldDefinition{});
  row->_TakeFirstRef();
  return row;
}

CsvRow::CsvRow(const CsvRow& iOther)
    : KOSPlxSharable(iOther),
      _status(iOther._status),
      _flags(iOther._flags),
      _values(iOther._values),
      _rare(iOther._rare ? std::make_unique<Rare>(*iOther._rare) : nullptr),
      _physicalId(iOther._physicalId),
      _definition(iOther._definition)
{
  if (_definition) _definition->AddRef();
  // A block made from the values is made again from the copy's values.
  const KOSPlxKeyValueBlock* block = iOther._block.load(std::memory_order_acquire);
  // Relaxed order is enough, as no other thread can see the copy before it is constructed. The
  // block is duplicated because each row deletes its own.
  if (block && !(_flags & BlockFromValuesFlag)) _block.store(new KOSPlxKeyValueBlock(*block), std::memory_order_relaxed);
}

CsvRow::~CsvRow()
{
  delete _block.load(std::memory_order_relaxed);
  if (_definition) _definition->Release();
}

const CsvRow::Rare& CsvRow::_None()
{
  // Const readers look into this shared empty structure when the row has none, so that a query
  // creates nothing.
  static const Rare none;
  return none;
}

CsvRow::Rare& CsvRow::_Rare()
{
  if (!_rare) _rare = std::make_unique<Rare>();
  return *_rare;
}

const KOSPlxKeyString& CsvRow::_ColumnKey(int iColumn) const
{
  // Columns count from 1. A field found past the last column is reported with the empty key.
  if (!_definition || iColumn < 1 || iColumn > _definition->Columns()) return EmptyKey();
  return _definition->GetColumn(iColumn).key;
}

void CsvRow::_FillErrorDesc(const char* iMessage, const KOSPlxKeyString& iKey, int iColumn, const KOSPlxAny& iInput)
{
  KOSPlxAny error;
  error.MapSetValue(KOSPlxKeyString("error"), KOSPlxAny(iMessage));
  error.MapSetValue(KOSPlxKeyString("attrName"), KOSPlxAny(iKey.GetString()));
  error.MapSetValue(KOSPlxKeyString("column"), KOSPlxAny(iColumn));
  error.MapSetValue(KOSPlxKeyString("input"), iInput);
  _Rare().errors.push_back(std::move(error));
}

HRESULT CsvRow::_PostFailure(const char* iMessage, HRESULT iCode, const KOSPlxKeyString& iKey, int iColumn,
                             const TclNode* iNode)
{
  // A success code would list an error while the row's status stays good, so it counts as a
  // programming mistake.
  if (!FAILED(iCode)) KOSFatalCheckFailed("FAILED(iRC)", "KOSA5CsvRow", __LINE__);
  std::string text;
  if (iNode) iNode->dump(text);
  _FillErrorDesc(iMessage, iKey, iColumn, KOSPlxAny(std::string_view(text)));
  // The first failure stays the status of the row; later ones are just added to the list.
  if (!FAILED(_status)) _status = iCode;
  return iCode;
}

HRESULT CsvRow::_PostFailure(const char* iMessage, HRESULT iCode, const KOSPlxKeyString& iKey, int iColumn,
                             const KOSPlxAny& iInput)
{
  if (!FAILED(iCode)) KOSFatalCheckFailed("FAILED(iRC)", "KOSA5CsvRow", __LINE__);
  // A variant is reported as the stream writes it, where the other form keeps the dump of the
  // node.
  KOSPlxTextStream json;
  json.StartMemory();
  json << iInput;
  _FillErrorDesc(iMessage, iKey, iColumn, KOSPlxAny(json.ToString()));
  if (!FAILED(_status)) _status = iCode;
  return iCode;
}

HRESULT CsvRow::NextField(const TclNode* iNode, CsvContext& ioContext)
{
  // A size announced in an earlier row never applies to this one.
  if (_values.empty()) ioContext.ResetExpectedSize();
  int n = static_cast<int>(_values.size());
  int m = _definition ? _definition->Columns() : 0;
  int column = n + 1;
  if (iNode && iNode->isHash()) {
    // The mark adds no value, so the columns after it stay absent. Any other hash field, or a
    // second mark, is an error.
    if (!iNode->child && !IsSeen() && iNode->flatten().view() == "seen") {
      _flags |= SeenFlag;
      return S_OK;
    }
    return _PostFailure("Only one #{seen} is allowed", E_FAIL, _ColumnKey(column), column, iNode);
  }
  // Nothing is appended, so the number of values still tells where the mark stood.
  if (IsSeen()) return _PostFailure("Field found after #{seen}", E_FAIL, _ColumnKey(column), column, iNode);
  if (n >= m) {
    // An extraneous field is kept as text for DumpRow() to show. The caller gets E_FAIL, but
    // neither the status nor the error list changes.
    _values.emplace_back(iNode ? iNode->flattenAsString() : KOSUnicodeString());
    return E_FAIL;
  }
  const FieldDescription& description = _definition->GetColumn(column);
  KOSPlxAny value;
  HRESULT rc;
  if (description.kind == KOSPlxKind::Map) {
    rc = _NextExtensionSet(iNode, ioContext, description, column, value);
    _values.push_back(std::move(value));
    if (FAILED(rc)) _PostFailure("Error while processing field", rc, description.key, column, iNode);
    return rc;
  }
  rc = ioContext.ConvertNode(description, iNode, value);
  // Stored even after a failed conversion: value i must stay the one of column i, and the next
  // column is found by counting the values.
  _values.push_back(std::move(value));
  if (FAILED(rc)) _PostFailure("Error while processing field", rc, description.key, column, iNode);
  return rc;
}

HRESULT CsvRow::_NextExtensionSet(const TclNode* iNode, CsvContext& ioContext, const FieldDescription& iColumn,
                                  int iColumnNumber, KOSPlxAny& oValue)
{
  KOSPlxKeyValueBlock field;
  HRESULT result = S_OK;
  // Nodes are read two at a time: the first holds the tag of an extension, the second its values,
  // one for each column of the definition with that tag.
  for (const TclNode* cur = iNode; cur;) {
    if (!cur->child) {
      // A blank last node closes the set and is not taken for a tag.
      if (cur->isSpace() && !cur->next) {
        result = S_OK;
      } else {
        result = _PostFailure("Incorrect data layout", E_FAIL, iColumn.key, iColumnNumber, iNode);
      }
      break;
    }
    const TclNode* values = cur->next;
    if (!values || !values->child) {
      result = _PostFailure("Incorrect data layout", E_FAIL, iColumn.key, iColumnNumber, iNode);
      break;
    }
    KOSUnicodeString tag = cur->child->flattenAsString();
    CsvRowDefinition* extension = ioContext.FindDefinition(tag);
    // Stays a failure when no definition is found for the tag.
    HRESULT pair = E_FAIL;
    if (extension) {
      KOSPlxKeyValueBlock block;
      int i = 1;
      // Values beyond the last column of the extension are ignored, and columns without a value
      // get no key in the block.
      for (const TclNode* item = values->child; item && i <= extension->Columns(); item = item->next, ++i) {
        const FieldDescription& sub = extension->GetColumn(i);
        KOSPlxAny value;
        HRESULT rc = item->child ? ioContext.ConvertNode(sub, item->child, value) : E_FAIL;
        if (SUCCEEDED(rc)) {
          // The block is addressed by key, so a value whose column has none cannot be stored and
          // counts as a failure.
          if (sub.Has(FieldDescription::HasKey)) block.SetValueAndMask(sub.key, value, ValueMask(sub, value), 0);
          else rc = E_FAIL;
        }
        if (FAILED(rc)) _PostFailure("Corrupted extension", rc, iColumn.key, iColumnNumber, item);
        pair = rc;
      }
      field.SetValueAndMask(KOSPlxKeyString(tag), block.ToAny(), 0, 0);
    }
    if (FAILED(pair))
      _PostFailure("Error while processing an extension set", pair, iColumn.key, iColumnNumber, cur);
    result = pair;
    cur = values->next;
  }
  // What could be read is handed over even after a failure, for NextField() to store.
  oValue = field.ToAny();
  return result;
}

bool CsvRow::_CheckFieldType(const KOSPlxAny& iInput, const KOSPlxAny& iValue, const FieldDescription& iColumn)
{
  int valueKind = iValue.GetKind();
  int ext = iValue.GetExtendedKind();
  // Exact matches come first, then the tolerated cases, and whatever is left is a type error.
  if (valueKind == iColumn.kind) return true;
  if (ext != KOSPlxKind::Void && ext == iColumn.kind) return true;
  if (iColumn.IsMultiValued() && iValue.IsList()) return true;
  // For unset or empty input the converted value stands for "empty", and its kind need not be that
  // of the column.
  if (iInput.IsUnset()) return true;
  if (const KOSUnicodeString* text = iInput.AsString(); text && text->IsEmpty()) return true;
  if (iColumn.kind == KOSPlxKind::Text2 || iColumn.kind == KOSPlxKind::Void) return true;
  // Two near matches are accepted: enum elements in an int column, and bytes in a binary one.
  if (iValue.GetElementKind() == KOSPlxKind::Enum && iColumn.kind == KOSPlxKind::Int) return true;
  if (valueKind == KOSPlxKind::Bytes && iColumn.kind == KOSPlxKind::Binary) return true;
  return false;
}

HRESULT CsvRow::NextField(const KOSPlxAny& iInput, CsvContext& ioContext, const CsvRowDefinition& iDefinition,
                          const FieldDescription& iColumn)
{
  if (_values.empty()) ioContext.ResetExpectedSize();
  int n = static_cast<int>(_values.size());
  int column = n + 1;
  // The limit comes from the definition passed in, not from the row's own. A field beyond it is
  // kept but not recorded as an error.
  if (n >= iDefinition.Columns()) {
    _values.push_back(iInput);
    return E_FAIL;
  }
  // Extension sets are not read from variants: recorded, not fatal, since
  // the answer picks the definition.
  if (iColumn.kind == KOSPlxKind::Map) {
    _values.emplace_back();
    return _PostFailure("Error while processing field", E_FAIL, iColumn.key, column, iInput);
  }
  KOSPlxAny value;
  HRESULT rc = ioContext.ConvertAny(iColumn, iInput, value);
  // The check has to come before the value is moved into _values.
  bool typeOk = SUCCEEDED(rc) && _CheckFieldType(iInput, value, iColumn);
  _values.push_back(std::move(value));
  if (FAILED(rc)) return _PostFailure("Error while processing field", rc, iColumn.key, column, iInput);
  if (!typeOk)
    return _PostFailure("Error while processing field: invalid type", E_FAIL, iColumn.key, column, iInput);
  return rc;
}

HRESULT CsvRow::NextField(KOSPlxAny&& ioInput, CsvContext& ioContext, const CsvRowDefinition& iDefinition,
                          const FieldDescription& iColumn)
{
  // What the conversion would copy as it is: a value of the column's own
  // kind, neither empty nor read by a factory.
  const KOSUnicodeString* text = ioInput.AsString();
  // ConvertAny() and _CheckFieldType() would let such a value through unchanged, so it can be
  // moved rather than copied. The count is tested too, so that an extraneous field takes the
  // longer way and fails there.
  if (!iColumn.factory && iColumn.kind != KOSPlxKind::Map && ioInput.GetKind() == iColumn.kind &&
      !ioInput.IsUnset() && !(text && text->IsEmpty()) &&
      _values.size() < static_cast<std::size_t>(iDefinition.Columns())) {
    // The other form is bypassed, so the size left by an earlier row has to be dropped here as
    // well.
    if (_values.empty()) ioContext.ResetExpectedSize();
    _values.push_back(std::move(ioInput));
    return S_OK;
  }
  return NextField(static_cast<const KOSPlxAny&>(ioInput), ioContext, iDefinition, iColumn);
}

bool CsvRow::_IsOverloadOfIsLastVersionNeeded(const FieldDescription& iColumn, const KOSPlxAny& iValue) const
{
  bool on = false;
  // A true value in this column is what makes _Finish() apply the forced V_isLastVersion.
  return iColumn.key == KOSPlxKeyString("V_isOnceInstantiable") && iValue.TryGetBoolean(on) == S_OK && on;
}

void CsvRow::_OverloadIsLastVersionIfFound(KOSPlxKeyValueBlock& ioBlock, const KOSUnicodeString& iForce)
{
  KOSPlxKeyString key("V_isLastVersion");
  // The forced value replaces an existing one; a row without the key does not gain it.
  if (!ioBlock.HasKey(key)) return;
  ioBlock.Remove(key);
  // Stays unset when the forced text is neither "1" nor "0".
  KOSPlxAny value;
  if (iForce == KOSUnicodeString("1")) value = KOSPlxAny(true);
  else if (iForce == KOSUnicodeString("0")) value = KOSPlxAny(false);
  ioBlock.SetValueAndMask(key, value, 1, 0);
}

void CsvRow::_FillBlock(KOSPlxKeyValueBlock& ioBlock) const
{
  // The shorter count is the limit: with 5 columns, a row of 3 values gives 3, and one of 7 gives
  // 5, as the extra values have no column.
  const int count = std::min(_definition ? _definition->Columns() : 0, static_cast<int>(_values.size()));
  for (int i = 1; i <= count; ++i) {
    const FieldDescription& column = _definition->GetColumn(i);
    if (!column.Has(FieldDescription::HasKey)) continue;
    const KOSPlxAny& v = _values[static_cast<std::size_t>(i - 1)];
    // With mvMask 4, no setMask and two values, the mask is 4, then 5. _Finish() uses the same
    // rule, and both must stay alike, or the masks would depend on when the block was made.
    std::uint32_t mask = ValueMask(column, v);
    if (column.IsMultiValued() && column.setMask == 0 && v.Size() > 0) mask |= 1;
    ioBlock.SetValueAndMask(column.key, v, mask, 0);
  }
}

const KOSPlxKeyValueBlock& CsvRow::_MakeBlock() const
{
  static const KOSPlxKeyValueBlock empty;
  // Without the flag the values do not stand for the block, as in a row not yet finished, and
  // readers get the shared empty one.
  if (!(_flags & BlockFromValuesFlag)) return empty;
  auto made = std::make_unique<KOSPlxKeyValueBlock>();
  made->Reserve(GetExpectedKeyValueBlockSize());
  _FillBlock(*made);
  // Readers on other threads may make it at once: the first one stays.
  KOSPlxKeyValueBlock* first = nullptr;
  // If another thread was first, the exchange fails and puts that thread's block in "first", and
  // the unique_ptr deletes this one. Release order publishes the filled block, and acquire order
  // makes the other's contents visible.
  if (_block.compare_exchange_strong(first, made.get(), std::memory_order_acq_rel, std::memory_order_acquire))
    return *made.release();
  return *first;
}

void CsvRow::CopyKeyValueBlock(KOSPlxKeyValueBlock& oBlock) const
{
  if (const KOSPlxKeyValueBlock* block = _block.load(std::memory_order_acquire)) {
    oBlock = *block;
    return;
  }
  oBlock = KOSPlxKeyValueBlock();
  if (!(_flags & BlockFromValuesFlag)) return;
  // Fills the caller's block directly and stores none in the row, which would otherwise hold a
  // second one.
  oBlock.Reserve(GetExpectedKeyValueBlockSize());
  _FillBlock(oBlock);
}

// Searches without making a block. The result points into the row, so it lasts no longer than the
// row and its present values.
const KOSPlxAny* CsvRow::FindKeyedValue(const KOSPlxKeyString& iKey) const
{
  // A block built by _Finish() can differ from the values, through a rebuilt list or a forced
  // V_isLastVersion, so it is the one to search.
  if (!(_flags & BlockFromValuesFlag)) {
    const KOSPlxKeyValueBlock* block = _block.load(std::memory_order_acquire);
    return block ? block->Find(iKey) : nullptr;
  }
  // A key that two columns share holds the later value, as in the block.
  const KOSPlxAny* found = nullptr;
  const int count = std::min(_definition ? _definition->Columns() : 0, static_cast<int>(_values.size()));
  for (int i = 1; i <= count; ++i) {
    const FieldDescription& column = _definition->GetColumn(i);
    if (column.Has(FieldDescription::HasKey) && column.key == iKey) found = &_values[static_cast<std::size_t>(i - 1)];
  }
  return found;
}

// Gives for a whole definition the answer that _Finish() otherwise works out for each row, in the
// form FinishFull() takes.
bool CsvRow::BlockFromValues(const CsvRowDefinition& iDefinition)
{
  const bool extensions = iDefinition.GetExtensionTypes() > 0;
  for (int i = 1; i <= iDefinition.Columns(); ++i) {
    const FieldDescription& column = iDefinition.GetColumn(i);
    // Two sorts of keyed column cannot be used as they are: lists whose elements must be rebuilt
    // to another kind, and extension attributes, which go to blocks of their own.
    if (column.Has(FieldDescription::HasKey) &&
        ((column.IsMultiValued() && column.kind != column.listKind) ||
         (column.classification == FieldDescription::ExtensionAttribute && extensions)))
      return false;
  }
  return true;
}

HRESULT CsvRow::Finish() { return _Finish(-1); }

HRESULT CsvRow::FinishFull(bool iBlockFromValues)
{
  // The caller's answer is used when the row has exactly one value for each column; a shorter or
  // longer row is examined again.
  return _definition && static_cast<int>(_values.size()) == _definition->Columns() ? _Finish(iBlockFromValues ? 1 : 0)
                                                                                   : _Finish(-1);
}

// The argument is 1 when the values can stand for the block, 0 when they cannot, and -1 to find
// out from the columns.
HRESULT CsvRow::_Finish(int iBlockFromValues)
{
  int m = _definition ? _definition->Columns() : 0;
  int n = static_cast<int>(_values.size());
  // 1 is a success code, so a row with 3 of 5 columns is marked as short without counting as
  // failed. An earlier failure keeps its own code.
  if (n < m && _status == S_OK) _status = 1;
  const KOSQVXToolboxEnv& env = KOSQVXToolboxEnv::s();
  const KOSUnicodeString force = env.HasForceIsLastVersion() ? env.GetForceIsLastVersion() : KOSUnicodeString();
  const bool extensions = _definition && _definition->GetExtensionTypes() > 0;
  bool triggered = false, fromValues = iBlockFromValues != 0;
  // The scan can be left out when the caller gave the answer and nothing is forced.
  if (iBlockFromValues < 0 || !force.IsEmpty()) {
    for (int i = 1; i <= std::min(m, n); ++i) {
      const FieldDescription& column = _definition->GetColumn(i);
      if (iBlockFromValues < 0 && column.Has(FieldDescription::HasKey) &&
          ((column.IsMultiValued() && column.kind != column.listKind) ||
           (column.classification == FieldDescription::ExtensionAttribute && extensions)))
        fromValues = false;
      if (!force.IsEmpty() && !triggered)
        triggered = _IsOverloadOfIsLastVersionNeeded(column, _values[static_cast<std::size_t>(i - 1)]);
    }
  }
  // A forced V_isLastVersion exists in the block alone, not in the values, so that case needs a
  // block built now.
  if (fromValues && !triggered) {
    // The block is the keyed values as they are: made when asked for.
    _flags |= BlockFromValuesFlag;
    // Not published yet: no reader can be making the block meanwhile.
    if (KOSPlxKeyValueBlock* old = _block.load(std::memory_order_relaxed)) {
      // Readers take a stored block before they look at the values, so an old one would hide them.
      _block.store(nullptr, std::memory_order_relaxed);
      delete old;
    }
    // Called once the flag, the block and the status are settled, since it is given the row
    // itself.
    if (_definition) _definition->Finish(*this);
    return _status;
  }
  // With the flag left on, a copy of the row would drop this block and FindKeyedValue() would
  // search the values instead.
  _flags &= ~BlockFromValuesFlag;
  KOSPlxKeyValueBlock* block = _block.load(std::memory_order_relaxed);
  // A block already there, as in a copy of a finished row, is added to rather than replaced.
  if (!block) {
    block = new KOSPlxKeyValueBlock;
    block->Reserve(GetExpectedKeyValueBlockSize());
  }
  for (int i = 1; i <= std::min(m, n); ++i) {
    const FieldDescription& column = _definition->GetColumn(i);
    const KOSPlxAny& v = _values[static_cast<std::size_t>(i - 1)];
    if (column.Has(FieldDescription::HasKey)) {
      std::uint32_t mask = ValueMask(column, v);
      if (column.IsMultiValued() && column.setMask == 0 && v.Size() > 0) mask |= 1;
      KOSPlxAny stored;
      // Elements whose kind is not the listKind of the column are brought to it; the value in
      // _values stays as it was read.
      if (column.IsMultiValued() && column.kind != column.listKind)
        KOSA5TclBuildConsistentList::Build(v, static_cast<KOSPlxKind::Code>(column.listKind), stored);
      else
        stored = v;
      // An extension attribute goes to the block of each type it names and not to the main one:
      // with two names it is stored twice, which is why it is copied here and moved below.
      if (column.classification == FieldDescription::ExtensionAttribute && _definition->GetExtensionTypes() > 0) {
        for (const KOSPlxKeyString& name : column.extensionTypeNames)
          _Rare().extensions[name].SetValueAndMask(column.key, stored, mask, 0);
      } else {
        block->SetValueAndMask(column.key, std::move(stored), mask, 0);
      }
    }
  }
  // Has to wait for the end of the loop, as the V_isLastVersion column may come after the one that
  // triggers it.
  if (triggered) _OverloadIsLastVersionIfFound(*block, force);
  // Release order lets a reader that loads the pointer with acquire see the filled block.
  _block.store(block, std::memory_order_release);
  if (_definition) _definition->Finish(*this);
  return _status;
}

void CsvRow::DumpRow(KOSPlxTextStream& ioStream, unsigned char iVerbose, const char* iPrefix) const
{
  const char* prefix = iPrefix ? iPrefix : "";
  if (FAILED(_status)) {
    ioStream << "\n";
    for (const KOSPlxAny& error : GetErrorDescriptions()) ioStream << prefix << error << "\n";
  }
  int m = _definition ? _definition->Columns() : 0;
  int n = static_cast<int>(_values.size());
  if (iVerbose) {
    for (int c = 1; c <= m; ++c) {
      const FieldDescription& column = _definition->GetColumn(c);
      ioStream << "------ Column #" << c;
      if (column.Has(FieldDescription::HasKey)) ioStream << " kvb : " << column.key;
      ioStream << "\n-- def : " << KindName(column.kind);
      if (column.IsMultiValued()) ioStream << " mv";
      if (column.Has(FieldDescription::WithoutSize)) ioStream << " wosize";
      else if (column.Has(FieldDescription::WithRank)) ioStream << " wrank";
      if (column.GetIsSizeOfNextColumn()) ioStream << " snc";
      if (column.factory) ioStream << " usefact:" << column.factory->GetIdentifier();
      ioStream << "\n";
      for (const KOSPlxKeyString& name : column.extensionTypeNames) ioStream << "-- typ : " << name << "\n";
      ioStream << "-- val : ";
      // A missing value is normal in a row closed by the seen mark, and an error in any other.
      if (c > n) ioStream << (IsSeen() ? "- Flagged as seen -" : "#Error missing data#");
      else WriteValue(ioStream, column, _values[static_cast<std::size_t>(c - 1)]);
      ioStream << "\n";
    }
    return;
  }
  ioStream << "[ " << n;
  for (int c = 1; c <= m; ++c) {
    if (c <= n) {
      ioStream << prefix;
      WriteValue(ioStream, _definition->GetColumn(c), _values[static_cast<std::size_t>(c - 1)]);
    } else if (!IsSeen()) {
      ioStream << prefix << "#Error missing data#" << "\n";
    }
  }
  // These are the values NextField() kept although no column was left for them.
  for (int c = m + 1; c <= n; ++c)
    ioStream << prefix << "#Extraneous data#" << _values[static_cast<std::size_t>(c - 1)] << "\n";
  ioStream << prefix << GetKeyValueBlock();
  for (const auto& [name, block] : GetExtensions()) {
    // Extension types that received no value are left out.
    if (block.IsEmpty()) continue;
    std::string pair = "{\"ext_name\":\"";
    // This JSON is put together by hand, so the name must be escaped; the closing brace follows
    // the block.
    KOSPlxTextStream::AppendJsonStringBody(pair, name.GetUTF8());
    pair += "\",";
    ioStream << prefix << std::string_view(pair) << block << "}";
  }
  ioStream << " ]" << "\n";
}

KOSUnicodeString CsvRow::GetCsvTag() const
{
  return _definition ? _definition->GetCsvTag() : KOSUnicodeString();
}

KOSPlxKeyString CsvRow::GetCsvTagType() const
{
  return _definition ? _definition->GetCsvTagType() : KOSPlxKeyString();
}

int CsvRow::GetExpectedDataSize() const
{
  return _definition ? _definition->Columns() : 0;
}

int CsvRow::GetExpectedKeyValueBlockSize() const
{
  return _definition ? _definition->GetKeyedColumns() : 0;
}

void CsvRow::SetPhysicalId(const KOSPlxAny& iId)
{
  // A uuid, once set, is never replaced, while a value of another kind can be.
  if (_physicalId.GetKind() != KOSPlxKind::Uuid) _physicalId = iId;
}

HRESULT CsvRow::GetPhysicalId(KOSPlxAny& oId) const
{
  // A stored value that is not a uuid is treated as no id at all.
  if (_physicalId.GetKind() != KOSPlxKind::Uuid) return E_FAIL;
  oId = _physicalId;
  return S_OK;
}

HRESULT CsvRow::AddProcessedData(KOSA5AbstractProcessor* iProcessor, const KOSPlxAny& iValue)
{
  // Tested before _Rare() is called, so a refused call does not create the side structure.
  if (!iProcessor) return E_INVALIDARG;
  _Rare().processed.emplace(KOSPlxSR<KOSA5AbstractProcessor>(iProcessor), iValue);
  return S_OK;
}

HRESULT CsvRow::AddProcessedData(KOSA5AttrAbstractProcessor* iProcessor, const std::vector<KOSPlxAny>& iValues)
{
  if (!iProcessor) return E_INVALIDARG;
  _Rare().attrProcessed.emplace(KOSPlxSR<KOSA5AttrAbstractProcessor>(iProcessor), iValues);
  return S_OK;
}

HRESULT CsvRow::AddProcessingError(KOSA5AbstractProcessor* iProcessor, const KOSPlxAny& iError)
{
  if (!iProcessor) return E_INVALIDARG;
  _Rare().processingErrors.emplace(KOSPlxSR<KOSA5AbstractProcessor>(iProcessor), iError);
  return S_OK;
}

HRESULT CsvRow::AddProcessingError(KOSA5AttrAbstractProcessor* iProcessor, const KOSPlxAny& iError)
{
  if (!iProcessor) return E_INVALIDARG;
  _Rare().attrProcessingErrors.emplace(KOSPlxSR<KOSA5AttrAbstractProcessor>(iProcessor), iError);
  return S_OK;
}

HRESULT CsvRow::GetProcessedData(KOSA5AbstractProcessor* iProcessor, KOSPlxAny& oValue) const
{
  const auto& map = _rare ? _rare->processed : _None().processed;
  auto found = map.find(KOSPlxSR<KOSA5AbstractProcessor>(iProcessor));
  if (found == map.end()) return E_FAIL;
  oValue = found->second;
  return S_OK;
}

HRESULT CsvRow::GetProcessedData(KOSA5AttrAbstractProcessor* iProcessor, std::vector<KOSPlxAny>& oValues) const
{
  const auto& map = _rare ? _rare->attrProcessed : _None().attrProcessed;
  auto found = map.find(KOSPlxSR<KOSA5AttrAbstractProcessor>(iProcessor));
  if (found == map.end()) return E_FAIL;
  oValues = found->second;
  return S_OK;
}

HRESULT CsvRow::GetProcessedData(int iKind, KOSPlxAny& oValue) const
{
  int matches = 0;
  // Goes through all processors to see whether the kind is unique: one match gives S_OK, several
  // give S_FALSE with the first one's value, and none gives E_FAIL with oValue untouched.
  for (const auto& [processor, value] : GetProcessedDataIterator()) {
    if (processor->GetKind() != iKind) continue;
    if (matches++ == 0) oValue = value;
  }
  if (matches == 0) return E_FAIL;
  return matches == 1 ? S_OK : S_FALSE;
}

HRESULT CsvRow::GetProcessedData(int iKind, int iFirstSelector, int iSecondSelector, KOSPlxAny& oValue) const
{
  for (const auto& [processor, value] : GetProcessedDataIterator()) {
    // The first processor that agrees on all three numbers is taken; further matches are not
    // reported.
    if (processor->GetKind() == iKind && processor->GetFirstSelector() == iFirstSelector &&
        processor->GetSecondSelector() == iSecondSelector) {
      oValue = value;
      return S_OK;
    }
  }
  return E_FAIL;
}

bool CsvRow::HasProcessingError(KOSA5AbstractProcessor* iProcessor, KOSPlxAny& oError) const
{
  const auto& map = _rare ? _rare->processingErrors : _None().processingErrors;
  auto found = map.find(KOSPlxSR<KOSA5AbstractProcessor>(iProcessor));
  // oError is left alone when there is no error for this processor.
  if (found == map.end()) return false;
  oError = found->second;
  return true;
}

bool CsvRow::HasProcessingError(KOSA5AttrAbstractProcessor* iProcessor, KOSPlxAny& oError) const
{
  const auto& map = _rare ? _rare->attrProcessingErrors : _None().attrProcessingErrors;
  auto found = map.find(KOSPlxSR<KOSA5AttrAbstractProcessor>(iProcessor));
  if (found == map.end()) return false;
  oError = found->second;
  return true;
}

}  // namespace KOSA5

bool KOSA5CsvRowUtils::IsRowRootFromAnExpandQuery(const KOSA5::CsvRow& iRow)
{
  const KOSPlxAny* level = iRow.FindKeyedValue(KOSPlxKeyString("level"));
  int value = -1;
  // Just a level that reads as the integer 0 makes a root; a missing key or a level of another
  // type gives false.
  return level && level->TryGetInt(value) == S_OK && value == 0;
}
