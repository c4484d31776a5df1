#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "KOSA5AbstractProcessor.h"
#include "KOSHResult.h"
#include "KOSPlxAny.h"
#include "KOSPlxAnyPool.h"
#include "KOSPlxKeyString.h"
#include "KOSPlxKeyValueBlock.h"
#include "KOSPlxSR.h"
#include "KOSPlxSharable.h"
#include "KOSQvxExport.h"

class KOSPlxTextStream;

namespace KOSA5 {

class TclNode;
class CsvContext;
class CsvRowDefinition;
class FieldDescription;

// Orders processors by their identity (Cmp), not by address.
template <class T>
struct ProcessorLess {
  bool operator()(const KOSPlxSR<T>& a, const KOSPlxSR<T>& b) const
  {
    if (!a.get()) return b.get() != nullptr;
    return a->Cmp(b.get()) < 0;
  }
};

// One record of an answer bound to its definition. Filled field by field and
// finished on the parser's thread, then only read (by any thread). A bad
// field never stops the row: a failure description is recorded, the first
// failure code becomes the status, and reading goes on.
class KOSQVX_EXPORT CsvRow : public KOSPlxSharable {
 public:
  static constexpr std::uint32_t SeenFlag = 1;
  // The key-value block holds exactly the keyed values, unchanged: it is
  // made from them when first asked for, so a row keeps its values once.
  static constexpr std::uint32_t BlockFromValuesFlag = 2;
  using ProcessorMap = std::map<KOSPlxSR<KOSA5AbstractProcessor>, KOSPlxAny, ProcessorLess<KOSA5AbstractProcessor>>;
  using AttrDataMap = std::map<KOSPlxSR<KOSA5AttrAbstractProcessor>, std::vector<KOSPlxAny>,
                               ProcessorLess<KOSA5AttrAbstractProcessor>>;
  using AttrErrorMap =
      std::map<KOSPlxSR<KOSA5AttrAbstractProcessor>, KOSPlxAny, ProcessorLess<KOSA5AttrAbstractProcessor>>;
  using ExtensionMap = std::map<KOSPlxKeyString, KOSPlxKeyValueBlock>;

  // The row's values in column order. The first few sit in the row itself,
  // so that a row of a narrow definition is one block.
  class Values {
   public:
    static constexpr std::size_t kInPlace = 6;
    Values() = default;
    Values(const Values& iOther);
    Values& operator=(const Values&) = delete;
    ~Values();

    std::size_t size() const { return _size; }
    bool empty() const { return _size == 0; }
    const KOSPlxAny& operator[](std::size_t iPosition) const { return _data[iPosition]; }
    KOSPlxAny& operator[](std::size_t iPosition) { return _data[iPosition]; }
    const KOSPlxAny* begin() const { return _data; }
    const KOSPlxAny* end() const { return _data + _size; }
    void reserve(std::size_t iCapacity);
    template <class... Args>
    void emplace_back(Args&&... iArgs)
    {
      if (_size == _capacity) reserve(_capacity * 2);
      new (_data + _size) KOSPlxAny(std::forward<Args>(iArgs)...);
      ++_size;
    }
    void push_back(const KOSPlxAny& iValue) { emplace_back(iValue); }
    void push_back(KOSPlxAny&& iValue) { emplace_back(std::move(iValue)); }

   private:
    bool _InPlace() const { return _data == reinterpret_cast<const KOSPlxAny*>(_room); }
    KOSPlxAny* _data = reinterpret_cast<KOSPlxAny*>(_room);
    std::uint32_t _size = 0;
    std::uint32_t _capacity = kInPlace;
    alignas(KOSPlxAny) unsigned char _room[kInPlace * sizeof(KOSPlxAny)];
  };

  // Rows are many and short-lived: they come from the variant pool.
  static void* operator new(std::size_t iSize) { return KOSPlxAnyPool::Allocate(iSize); }
  static void operator delete(void* iBlock, std::size_t iSize) noexcept { KOSPlxAnyPool::Free(iBlock, iSize); }

  // An empty row bound to iDefinition (a reference taken when not null).
  explicit CsvRow(CsvRowDefinition* iDefinition);
  // A new empty row holding one reference for the caller, bound to
  // iDefinition (not null) with a reference of it that the caller hands over.
  static CsvRow* NewHeld(CsvRowDefinition* iDefinition);
  CsvRow(const CsvRow& iOther);
  CsvRow& operator=(const CsvRow&) = delete;
  ~CsvRow() override;

  // The next field from the first node inside its braces. S_OK; a failure
  // code (recorded unless the field is extraneous) otherwise.
  HRESULT NextField(const TclNode* iNode, CsvContext& ioContext);
  // The next field from a variant, for iColumn of iDefinition. An
  // extension-set column records "Error while processing field" (E_FAIL).
  HRESULT NextField(const KOSPlxAny& iInput, CsvContext& ioContext, const CsvRowDefinition& iDefinition,
                    const FieldDescription& iColumn);
  // The same, taking a value that is already of the column's kind without a copy.
  HRESULT NextField(KOSPlxAny&& ioInput, CsvContext& ioContext, const CsvRowDefinition& iDefinition,
                    const FieldDescription& iColumn);
  // Appends iInput as the next field as it is, for a reader that found that
  // NextField would keep it unchanged (a value of the column's own kind,
  // neither unset nor an empty text, for a column without a factory that is
  // no extension set, with a field still missing). The caller resets the
  // context's expected size before the first field.
  void AppendUnchanged(KOSPlxAny&& iInput) { _values.push_back(std::move(iInput)); }
  // Builds the key-value block and extension blocks; returns the status
  // (1 when fields are missing and nothing failed).
  HRESULT Finish();
  // Whether rows of iDefinition that have all their fields keep their block
  // as their values (BlockFromValuesFlag) unless the last-version override
  // applies: the same for all of them while the definition does not change.
  static bool BlockFromValues(const CsvRowDefinition& iDefinition);
  // Finish, given BlockFromValues of the row's definition, for a reader
  // that finishes many rows of one definition.
  HRESULT FinishFull(bool iBlockFromValues);
  void DumpRow(KOSPlxTextStream& ioStream, unsigned char iVerbose, const char* iPrefix) const;

  HRESULT GetStatus() const { return _status; }
  bool IsSeen() const { return (_flags & SeenFlag) != 0; }
  // Valid as long as the row; any thread may ask once the row is finished.
  const KOSPlxKeyValueBlock& GetKeyValueBlock() const
  {
    if (const KOSPlxKeyValueBlock* block = _block.load(std::memory_order_acquire)) return *block;
    return _MakeBlock();
  }
  // The block into oBlock (replaced), without keeping a copy in the row.
  void CopyKeyValueBlock(KOSPlxKeyValueBlock& oBlock) const;
  // The block's value under iKey, or null; makes no block.
  const KOSPlxAny* FindKeyedValue(const KOSPlxKeyString& iKey) const;
  const ExtensionMap& GetExtensions() const { return _rare ? _rare->extensions : _None().extensions; }
  const Values& GetValues() const { return _values; }
  // Starts fetching the values' shared parts into the cache (see
  // KOSPlxAny::Prefetch); the row itself should be fetched already.
  void PrefetchValues() const
  {
    for (const KOSPlxAny& value : _values) value.Prefetch();
  }
  const std::vector<KOSPlxAny>& GetErrorDescriptions() const { return _rare ? _rare->errors : _None().errors; }
  const CsvRowDefinition* GetDefinition() const { return _definition; }
  KOSUnicodeString GetCsvTag() const;
  KOSPlxKeyString GetCsvTagType() const;
  int GetExpectedDataSize() const;
  int GetExpectedKeyValueBlockSize() const;
  // A capacity hint for the block; rows size it at their end.
  void ReserveKeyValueBlock(int) {}

  // Keeps the first UUID stored.
  void SetPhysicalId(const KOSPlxAny& iId);
  // S_OK with the UUID, E_FAIL when none is stored.
  HRESULT GetPhysicalId(KOSPlxAny& oId) const;

  // E_INVALIDARG for a null processor; otherwise the entry is inserted
  // (an existing one stays) and S_OK.
  HRESULT AddProcessedData(KOSA5AbstractProcessor* iProcessor, const KOSPlxAny& iValue);
  HRESULT AddProcessedData(KOSA5AttrAbstractProcessor* iProcessor, const std::vector<KOSPlxAny>& iValues);
  HRESULT AddProcessingError(KOSA5AbstractProcessor* iProcessor, const KOSPlxAny& iError);
  HRESULT AddProcessingError(KOSA5AttrAbstractProcessor* iProcessor, const KOSPlxAny& iError);
  // S_OK with a copy, E_FAIL when absent.
  HRESULT GetProcessedData(KOSA5AbstractProcessor* iProcessor, KOSPlxAny& oValue) const;
  HRESULT GetProcessedData(KOSA5AttrAbstractProcessor* iProcessor, std::vector<KOSPlxAny>& oValues) const;
  // The first entry of kind iKind: S_OK when it is the only one, S_FALSE
  // when there are more, E_FAIL when none.
  HRESULT GetProcessedData(int iKind, KOSPlxAny& oValue) const;
  HRESULT GetProcessedData(int iKind, int iFirstSelector, int iSecondSelector, KOSPlxAny& oValue) const;
  const ProcessorMap& GetProcessedDataIterator() const { return _rare ? _rare->processed : _None().processed; }
  bool HasProcessingError(KOSA5AbstractProcessor* iProcessor, KOSPlxAny& oError) const;
  bool HasProcessingError(KOSA5AttrAbstractProcessor* iProcessor, KOSPlxAny& oError) const;

 private:
  // iBlockFromValues: BlockFromValues of the definition for a full row, or -1.
  HRESULT _Finish(int iBlockFromValues);
  struct HeldDefinition {};
  CsvRow(CsvRowDefinition* iDefinition, HeldDefinition);
  HRESULT _NextExtensionSet(const TclNode* iNode, CsvContext& ioContext, const FieldDescription& iColumn,
                            int iColumnNumber, KOSPlxAny& oValue);
  static bool _CheckFieldType(const KOSPlxAny& iInput, const KOSPlxAny& iValue, const FieldDescription& iColumn);
  void _FillErrorDesc(const char* iMessage, const KOSPlxKeyString& iKey, int iColumn, const KOSPlxAny& iInput);
  HRESULT _PostFailure(const char* iMessage, HRESULT iCode, const KOSPlxKeyString& iKey, int iColumn,
                       const TclNode* iNode);
  HRESULT _PostFailure(const char* iMessage, HRESULT iCode, const KOSPlxKeyString& iKey, int iColumn,
                       const KOSPlxAny& iInput);
  const KOSPlxKeyString& _ColumnKey(int iColumn) const;
  bool _IsOverloadOfIsLastVersionNeeded(const FieldDescription& iColumn, const KOSPlxAny& iValue) const;
  void _OverloadIsLastVersionIfFound(KOSPlxKeyValueBlock& ioBlock, const KOSUnicodeString& iForce);
  // The keyed values with their masks into ioBlock, in column order.
  void _FillBlock(KOSPlxKeyValueBlock& ioBlock) const;
  const KOSPlxKeyValueBlock& _MakeBlock() const;

  // What most rows never have, made on first use: a row stays small.
  struct Rare {
    ExtensionMap extensions;
    std::vector<KOSPlxAny> errors;
    ProcessorMap processed;
    ProcessorMap processingErrors;
    AttrDataMap attrProcessed;
    AttrErrorMap attrProcessingErrors;
  };
  static const Rare& _None();
  Rare& _Rare();

  HRESULT _status = S_OK;
  std::uint32_t _flags = 0;
  // Null until made (see BlockFromValuesFlag) or for a row without keyed values.
  mutable std::atomic<KOSPlxKeyValueBlock*> _block{nullptr};
  Values _values;
  std::unique_ptr<Rare> _rare;
  KOSPlxAny _physicalId;
  CsvRowDefinition* _definition = nullptr;
};

}  // namespace KOSA5

// Small row helpers for the callers.
class KOSQVX_EXPORT KOSA5CsvRowUtils {
 public:
  // True when the row's block holds "level" with the integer value 0.
  static bool IsRowRootFromAnExpandQuery(const KOSA5::CsvRow& iRow);
};
