#include "KOSA5JsonParser.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <typeinfo>
#include <utility>

#include "KOSA5CsvContext.h"
#include "KOSA5CsvRow.h"
#include "KOSA5CsvRowDefinition.h"
#include "KOSA5FieldDescription.h"
#include "KOSPlxJson.h"
#include "KOSPlxJsonArray.h"
#include "KOSPlxJsonItem.h"
#include "KOSPlxJsonObject.h"
#include "KOSPlxKeyString.h"
#include "KOSPlxKind.h"

namespace {

struct Keys {
  KOSPlxKeyString response{"jovq_response"}, body{"body"}, footer{"footer"}, result{"result"}, label{"label"},
      output{"output"}, type{"type"}, name{"name"}, revision{"revision"}, selectdata{"selectdata"},
      elapsed{"elapsed_ms"}, globalError{"global error"};
};

const Keys& K()
{
  static const Keys keys;
  return keys;
}

KOSPlxUTF8String MissingKey(const KOSA5::FieldDescription& iColumn)
{
  return KOSPlxUTF8String("Missing key in parsed json: " + iColumn.ownerName.GetUTF8() + "/" + iColumn.key.GetUTF8());
}

// Whether rows of iDefinition may be built while the text is still read:
// only a plain definition without factories, whose rows call nothing of the
// caller's before they are published.
bool BuildsRowsAhead(const KOSA5::CsvRowDefinition& iDefinition)
{
  if (typeid(iDefinition) != typeid(KOSA5::CsvRowDefinition)) return false;
  for (int c = 1; c <= iDefinition.Columns(); ++c)
    if (iDefinition.GetColumn(c).factory) return false;
  return true;
}

}  // namespace

// Turns the records of {"jovq_response":{"body":{"result":[{"label":..,
// "output":[records] or record}]}}} into rows as they are read, when the
// result's label came before its output: each record and its selectdata are
// taken whole when they close, their members going into the slots of the
// columns that read them; a record array is left empty and a record object
// replaced by an empty one. The walk of the tree then publishes the rows in
// its own order.
class KOSA5JsonParser::_Feeder : public KOSPlxJsonVisitor {
 public:
  // Values down to the records of an array (for those that are no object),
  // objects down to the selectdata of such a record.
  explicit _Feeder(KOSA5JsonParser& iParser) : KOSPlxJsonVisitor(6, false, 7), _parser(iParser) {}

  // A record of an array that is no object fails; objects came to Close.
  bool Visit(const Path& iPath, KOSPlxAny& ioValue) override
  {
    if (iPath.Depth() != 6 || iPath.IsObject(5) || ioValue.IsMap() || !_InOutput(iPath)) return true;
    _Output* output = _Fed(iPath);
    if (!output) return true;
    _Finish(*output, false);
    return false;
  }

  Closing Close(const Path& iPath, Member* ioFirst, Member* ioLast) override
  {
    const int depth = iPath.Depth();
    if (depth < 5 || !_InOutput(iPath)) return Closing::Keep;
    // The record: the output itself, or an element of the output array.
    if (depth == 5 || (depth == 6 && !iPath.IsObject(5))) {
      _Output* output = _Fed(iPath);
      if (!output) return Closing::Keep;
      for (Member* member = ioFirst; member != ioLast; ++member) {
        if (member->first != _k.selectdata) continue;
        // Left out already when it was an object.
        _selectdata = true;
        _selectdataIsObject = _selectdataIsObject || member->second.IsMap();
      }
      _Finish(*output, true, ioFirst, ioLast);
      return depth == 5 ? Closing::Empty : Closing::LeaveOut;
    }
    // The record's selectdata: its members are taken, itself left out.
    const int record = iPath.IsObject(5) ? 5 : 6;
    if (depth != record + 1 || !iPath.IsObject(record) || iPath.Key(record) != _k.selectdata) return Closing::Keep;
    _Output* output = _Fed(iPath);
    if (!output) return Closing::Keep;
    for (Member* member = ioFirst; member != ioLast; ++member)
      _Store(member->first, member->second, static_cast<std::size_t>(member - ioFirst));
    _selectdataIsObject = true;
    return Closing::LeaveOut;
  }

 private:
  // What the record or its selectdata gives one column.
  struct _Slot {
    const KOSA5::FieldDescription* column = nullptr;
    KOSPlxKeyString key;
    bool top = false;        // read from the record itself, else from its selectdata
    bool single = true;      // no other column reads its member
    bool found = false;      // a selectdata member is in value
    std::size_t position = 0;  // of the record's member, the last time
    KOSPlxAny value;
  };

  // Inside {"jovq_response":{"body":{"result":[{..,"output":..}]}}}.
  bool _InOutput(const Path& iPath) const
  {
    return iPath.IsObject(0) && iPath.Key(0) == _k.response && iPath.IsObject(1) && iPath.Key(1) == _k.body &&
           iPath.IsObject(2) && iPath.Key(2) == _k.result && !iPath.IsObject(3) && iPath.IsObject(4) &&
           iPath.Key(4) == _k.output;
  }

  _Output* _Fed(const Path& iPath)
  {
    const std::size_t position = iPath.Count(3);
    std::vector<_Output>& fed = _parser._fed;
    if (fed.size() <= position) fed.resize(position + 1);
    _Output& output = fed[position];
    if (!output.decided) {
      output.decided = true;
      const KOSPlxAny* label = iPath.MemberValue(4, _k.label);
      const KOSUnicodeString* text = label ? label->AsString() : nullptr;
      output.definition = text ? _parser.GetContext().FindDefinition(*text) : nullptr;
      output.fed = output.definition && BuildsRowsAhead(*output.definition);
    }
    if (!output.fed) return nullptr;
    if (_definition != output.definition) _Bind(*output.definition);
    return &output;
  }

  // The slots of iDefinition's columns.
  void _Bind(KOSA5::CsvRowDefinition& iDefinition)
  {
    _Release();
    _definition = &iDefinition;
    const int columns = _definition->Columns();
    _slots.assign(static_cast<std::size_t>(columns), _Slot());
    for (int c = 1; c <= columns; ++c) {
      _Slot& slot = _slots[static_cast<std::size_t>(c - 1)];
      slot.column = &_definition->GetColumn(c);
      slot.key = slot.column->key;
      slot.top = slot.key == _k.type || slot.key == _k.name || slot.key == _k.revision;
    }
    for (_Slot& slot : _slots)
      for (const _Slot& other : _slots)
        if (&slot != &other && slot.key == other.key && slot.top == other.top) slot.single = false;
    _guesses.clear();
    _blockFromValues = KOSA5::CsvRow::BlockFromValues(iDefinition);
    _Clear();
  }

  // The selectdata member under iKey at iPosition into the slot of each
  // column that reads it. Records repeat their members in order: the slot
  // that the member at this position went to last time is tried first.
  void _Store(const KOSPlxKeyString& iKey, KOSPlxAny& ioValue, std::size_t iPosition)
  {
    const std::size_t slots = _slots.size();
    if (iPosition < _guesses.size()) {
      const std::size_t guess = _guesses[iPosition];
      if (guess < slots) {
        _Slot& slot = _slots[guess];
        if (slot.key == iKey && !slot.top && slot.single) {
          // Slots are unset between records.
          slot.value.Swap(ioValue);
          slot.found = true;
          return;
        }
      }
    }
    std::size_t last = slots;
    for (std::size_t s = 0; s < slots; ++s) {
      _Slot& slot = _slots[s];
      if (slot.key != iKey || slot.top) continue;
      if (last != slots) _slots[last].value = ioValue;
      last = s;
      slot.found = true;
    }
    if (last == slots) return;
    _slots[last].value = std::move(ioValue);
    if (iPosition < 64) {
      if (_guesses.size() <= iPosition) _guesses.resize(iPosition + 1, slots);
      _guesses[iPosition] = last;
    }
  }

  // The member of the record [iFirst, iLast) that ioSlot's column reads, or
  // null; first at the position where it was in the record before.
  static Member* _TopMember(_Slot& ioSlot, Member* iFirst, Member* iLast)
  {
    const std::size_t count = static_cast<std::size_t>(iLast - iFirst);
    if (ioSlot.position < count && iFirst[ioSlot.position].first == ioSlot.key) return iFirst + ioSlot.position;
    for (Member* member = iFirst; member != iLast; ++member) {
      if (member->first != ioSlot.key) continue;
      ioSlot.position = static_cast<std::size_t>(member - iFirst);
      return member;
    }
    return nullptr;
  }

  // The record read so far as a row of ioOutput, as _ProcessCsvRowData reads
  // a record: columns in order, the first missing one fails the record. The
  // columns of the record itself read its members [iFirst, iLast).
  void _Finish(_Output& ioOutput, bool iObject, Member* iFirst = nullptr, Member* iLast = nullptr)
  {
    if (!iObject) {
      ioOutput.failures.push_back(_Failure{});
      ioOutput.rows.emplace_back();
      _Clear();
      return;
    }
    KOSA5::CsvRowDefinition& definition = *ioOutput.definition;
    KOSA5::CsvContext& context = _parser.GetContext();
    if (_references == 0) {
      // The rows' references to their definition, taken in batches.
      definition.AddRefs(kReferences);
      _references = kReferences;
    }
    --_references;
    KOSPlxSR<KOSA5::CsvRow> row = KOSPlxSR<KOSA5::CsvRow>::Adopt(KOSA5::CsvRow::NewHeld(&definition));
    const bool selectdata = _selectdata && _selectdataIsObject;
    for (_Slot& slot : _slots) {
      const KOSA5::FieldDescription& column = *slot.column;
      if (slot.top) {
        Member* member = _TopMember(slot, iFirst, iLast);
        if (!member) return _Fail(ioOutput, MissingKey(column));
        if (slot.single) _Next(*row, std::move(member->second), context, definition, column);
        else row->NextField(static_cast<const KOSPlxAny&>(member->second), context, definition, column);
      } else if (!selectdata) {
        return _Fail(ioOutput, KOSPlxUTF8String("Unable to retrieve selectdata tag in Json received from server."));
      } else if (!slot.found) {
        return _Fail(ioOutput, MissingKey(column));
      } else {
        _Next(*row, std::move(slot.value), context, definition, column);
      }
    }
    row->FinishFull(_blockFromValues);
    ioOutput.rows.push_back(std::move(row));
    _Clear();
  }

  // NextField, with a value that it would keep as it is appended here.
  static void _Next(KOSA5::CsvRow& ioRow, KOSPlxAny&& ioValue, KOSA5::CsvContext& ioContext,
                    const KOSA5::CsvRowDefinition& iDefinition, const KOSA5::FieldDescription& iColumn)
  {
    const KOSUnicodeString* text = ioValue.AsString();
    if (ioValue.GetKind() == iColumn.kind && iColumn.kind != KOSPlxKind::Map && !iColumn.factory &&
        !ioValue.IsUnset() && !(text && text->IsEmpty())) {
      if (ioRow.GetValues().empty()) ioContext.ResetExpectedSize();
      ioRow.AppendUnchanged(std::move(ioValue));
      return;
    }
    ioRow.NextField(std::move(ioValue), ioContext, iDefinition, iColumn);
  }

  // A record that gives no row.
  void _Fail(_Output& ioOutput, KOSPlxUTF8String iError)
  {
    ioOutput.failures.push_back(_Failure{true, std::move(iError)});
    ioOutput.rows.emplace_back();
    _Clear();
  }

  void _Clear()
  {
    for (_Slot& slot : _slots) {
      if (!slot.found) continue;
      slot.value.Unset();
      slot.found = false;
    }
    _selectdata = _selectdataIsObject = false;
  }

  // Gives back the references not handed to rows.
  void _Release()
  {
    if (_definition && _references > 0) _definition->ReleaseRefs(_references);
    _references = 0;
  }

 public:
  ~_Feeder() override { _Release(); }

 private:
  static constexpr std::uint32_t kReferences = 256;

  KOSA5JsonParser& _parser;
  const Keys& _k = K();
  KOSA5::CsvRowDefinition* _definition = nullptr;        // of the slots
  std::uint32_t _references = 0;                          // held on _definition for the next rows
  bool _blockFromValues = false;                          // CsvRow::BlockFromValues of _definition
  std::vector<_Slot> _slots;           // by column
  std::vector<std::size_t> _guesses;  // by selectdata member position: the slot it went to last
  bool _selectdata = false, _selectdataIsObject = false;
};

KOSA5JsonParser::KOSA5JsonParser() = default;

KOSA5JsonParser::~KOSA5JsonParser() { KOSA5JsonParser::ResetContext(); }

HRESULT KOSA5JsonParser::ResetContext()
{
  KOSA5::Parser::ResetContext();
  _status.store(KOSA5::ParseNotStarted);
  _finished = false;
  _errorMessage = KOSPlxUTF8String();
  _globalError = KOSPlxUTF8String();
  _elapsedMs = 0;
  _rows = 0;
  _chunks = 0;
  _FreeChunks();
  _text.Clear();
  _fed.clear();
  return S_OK;
}

namespace {

// The join buffer of the answer read last on this thread, kept for the next
// one: answers follow one another on a receiving thread, and a buffer that
// has the room already costs no growth and no fresh pages. Larger ones are
// given back.
constexpr std::size_t kKeptText = std::size_t(16) << 20;
struct SpareText {
  SpareText() = default;
  SpareText(const SpareText&) = delete;
  SpareText& operator=(const SpareText&) = delete;
  ~SpareText() { std::free(data); }
  char* data = nullptr;
  std::size_t capacity = 0;
};
thread_local SpareText tSpareText;

}  // namespace

void KOSA5JsonParser::Text::Append(const char* iData, std::size_t iSize)
{
  if (!_data && tSpareText.data) {
    _data = std::exchange(tSpareText.data, nullptr);
    _capacity = std::exchange(tSpareText.capacity, 0);
  }
  if (_size + iSize + 1 > _capacity) {
    const std::size_t capacity = std::max<std::size_t>({_capacity * 2, _size + iSize + 1, 65536});
    void* grown = std::realloc(_data, capacity);
    if (!grown) throw std::bad_alloc();
    _data = static_cast<char*>(grown);
    _capacity = capacity;
  }
  std::memcpy(_data + _size, iData, iSize);
  if (_zero == ~std::size_t(0))
    if (const void* zero = std::memchr(_data + _size, 0, iSize))
      _zero = static_cast<std::size_t>(static_cast<const char*>(zero) - _data);
  _size += iSize;
  _data[_size] = '\0';
}

void KOSA5JsonParser::Text::Clear()
{
  if (_data && _capacity <= kKeptText && _capacity > tSpareText.capacity) {
    std::swap(_data, tSpareText.data);
    std::swap(_capacity, tSpareText.capacity);
  }
  std::free(_data);
  _data = nullptr;
  _size = _capacity = 0;
  _zero = ~std::size_t(0);
}

HRESULT KOSA5JsonParser::AppendData(Pieces& ioPieces, const char* iData, std::uint64_t iSize)
{
  if (!iData || iSize == 0) return S_OK;
  std::unique_ptr<char[]> copy(new char[iSize + 1]);
  std::memcpy(copy.get(), iData, iSize);
  copy[iSize] = '\0';
  ioPieces.emplace_back(std::move(copy), iSize);
  return S_OK;
}

std::unique_ptr<char[]> KOSA5JsonParser::ConcatenateChuncks(const Pieces& iPieces)
{
  std::uint64_t total = 0;
  for (const auto& piece : iPieces) total += piece.second;
  if (total == 0) return nullptr;
  std::unique_ptr<char[]> text(new char[total + 1]);
  std::uint64_t at = 0;
  for (const auto& [bytes, size] : iPieces) {
    std::memcpy(text.get() + at, bytes.get(), size);
    at += size;
  }
  text[total] = '\0';
  return text;
}

std::unique_ptr<char[]> KOSA5JsonParser::AddCharacters(const char* iFirst, const char* iSecond, std::int64_t iCount)
{
  const std::size_t first = iFirst ? std::strlen(iFirst) : 0;
  const std::size_t second = iSecond && iCount > 0 ? static_cast<std::size_t>(iCount) : 0;
  std::unique_ptr<char[]> text(new char[first + second + 1]);
  if (first) std::memcpy(text.get(), iFirst, first);
  if (second) std::memcpy(text.get() + first, iSecond, second);
  text[first + second] = '\0';
  return text;
}

HRESULT KOSA5JsonParser::ScanChunk(const char* iData, std::int64_t iLength, bool iLast)
{
  ++_chunks;
  // A negative length holds nothing, as for the brace-list reader.
  if (iData && iLength > 0) _text.Append(iData, static_cast<std::size_t>(iLength));
  if (!iLast) return S_OK;

  _HandleParsingStarted();
  KOSPlxJsonObject answer;
  // An empty body is text that is no JSON object, not a missing argument;
  // the text ends at its first NUL.
  _Feeder feeder(*this);
  const HRESULT loaded = answer.LoadFromChar(_text.c_str(), _text.Length(), &feeder);
  _text.Clear();
  _finished = true;
  if (FAILED(loaded)) {
    _fed.clear();
    _HandleParsingError("Invalid json");
    return loaded;
  }
  KOSPlxJsonObject response;
  if (FAILED(answer.GetJsonObject(K().response, response))) {
    _fed.clear();
    _HandleParsingError("Cannot find 'jovq_response' object");
    return E_FAIL;
  }
  _ProcessJOVQResponse(response);
  _fed.clear();
  // One end chunk for the whole answer; a failure has queued it already.
  if (GetStatus() != KOSA5::ParseFailed) _PublishEnd();
  _HandleParsingFinished(_elapsedMs, _rows, _chunks);
  return GetStatus() == KOSA5::ParseFailed ? E_FAIL : S_OK;
}

void KOSA5JsonParser::_ProcessJOVQResponse(const KOSPlxJsonObject& iResponse)
{
  KOSPlxJsonObject body;
  if (FAILED(iResponse.GetJsonObject(K().body, body))) {
    _HandleParsingError("Cannot find 'body' object");
    return;
  }
  _ProcessBody(body);
  KOSPlxJsonObject footer;
  if (FAILED(iResponse.GetJsonObject(K().footer, footer))) _HandleParsingError("Cannot find 'footer' object");
  else _ProcessFooter(footer);
}

void KOSA5JsonParser::_ProcessBody(const KOSPlxJsonObject& iBody)
{
  KOSPlxJsonArray results;
  if (FAILED(iBody.GetJsonArray(K().result, results))) {
    _HandleParsingError("Cannot find 'result' array");
    return;
  }
  for (int i = 1; i <= results.Length(); ++i) {
    KOSPlxJsonObject result;
    if (FAILED(results.GetJsonObject(i, result)) || result.IsEmpty()) continue;
    const std::size_t position = static_cast<std::size_t>(i - 1);
    _ProcessResult(result, position < _fed.size() && _fed[position].fed ? &_fed[position] : nullptr);
  }
}

void KOSA5JsonParser::_ProcessResult(const KOSPlxJsonObject& iResult, _Output* iFed)
{
  KOSUnicodeString label;
  if (FAILED(iResult.GetString(K().label, label))) {
    _HandleParsingError("Cannot find 'label' value");
    return;
  }
  KOSA5::CsvRowDefinition* definition = GetContext().FindDefinition(label);
  if (!definition) {
    _HandleParsingError(KOSPlxUTF8String("Cannot find CsvRow definition for label: " + label.ConvertToUTF8()));
    return;
  }
  KOSPlxJsonItem output;
  if (FAILED(iResult.GetJsonItem(K().output, output))) return;
  const KOSPlxAny value = output.AsKOSPlxAny();
  if (iFed) {
    _PublishFed(*iFed);
  } else if (value.IsList()) {
    const KOSPlxJsonArray records(value);
    for (int i = 1; i <= records.Length(); ++i) {
      KOSPlxJsonObject record;
      if (FAILED(records.GetJsonObject(i, record))) {
        _HandleParsingError(
            KOSPlxUTF8String("Record at index " + std::to_string(i) + " is not a valid JsonObject"));
        continue;
      }
      _ProcessOutput(record, *definition);
    }
  } else if (value.IsMap()) {
    _ProcessOutput(KOSPlxJsonObject(value), *definition);
  } else {
    _HandleParsingError(
        KOSPlxUTF8String("Output of label " + label.ConvertToUTF8() + " is neither a JsonArray nor a JsonObject"));
    return;
  }
  // Each result's rows travel in chunks of their own.
  if (GetStatus() != KOSA5::ParseFailed) _PublishChunk();
}

void KOSA5JsonParser::_PublishFed(_Output& ioFed)
{
  std::size_t failure = 0;
  for (std::size_t i = 0; i < ioFed.rows.size(); ++i) {
    if (ioFed.rows[i]) {
      if (GetStatus() != KOSA5::ParseFailed) _PublishRow(std::move(ioFed.rows[i]));
      ++_rows;
    } else if (const _Failure& failed = ioFed.failures[failure++]; !failed.object) {
      _HandleParsingError(
          KOSPlxUTF8String("Record at index " + std::to_string(i + 1) + " is not a valid JsonObject"));
    } else {
      _HandleParsingError(failed.error);
    }
  }
  ioFed.rows.clear();
  ioFed.failures.clear();
}

KOSPlxSR<KOSA5::CsvRow> KOSA5JsonParser::_BuildRow(const KOSPlxJsonObject& iRecord,
                                                    KOSA5::CsvRowDefinition& iDefinition, KOSPlxUTF8String& oError)
{
  KOSPlxSR<KOSA5::CsvRow> row = KOSPlxSR<KOSA5::CsvRow>::Adopt(iDefinition.NewRow());
  if (FAILED(_ProcessCsvRowData(iRecord, iDefinition, *row, oError))) return KOSPlxSR<KOSA5::CsvRow>();
  row->Finish();
  return row;
}

void KOSA5JsonParser::_ProcessOutput(const KOSPlxJsonObject& iRecord, KOSA5::CsvRowDefinition& iDefinition)
{
  KOSPlxUTF8String error;
  KOSPlxSR<KOSA5::CsvRow> row = _BuildRow(iRecord, iDefinition, error);
  if (!row) {
    _HandleParsingError(error);
    return;
  }
  // After a failure the end chunk is the last thing queued: later rows are
  // counted but not published.
  if (GetStatus() != KOSA5::ParseFailed) _PublishRow(row.get());
  ++_rows;
}

HRESULT KOSA5JsonParser::_GetData(const KOSPlxJsonObject& iObject, const KOSA5::FieldDescription& iColumn,
                                  KOSPlxAny& oValue)
{
  KOSPlxJsonItem item;
  if (FAILED(iObject.GetJsonItem(iColumn.key, item))) return E_FAIL;
  oValue = item.AsKOSPlxAny();
  return S_OK;
}

HRESULT KOSA5JsonParser::_ProcessCsvRowData(const KOSPlxJsonObject& iRecord, KOSA5::CsvRowDefinition& iDefinition,
                                            KOSA5::CsvRow& ioRow, KOSPlxUTF8String& oError)
{
  KOSPlxJsonObject selectdata;
  for (int c = 1; c <= iDefinition.Columns(); ++c) {
    const KOSA5::FieldDescription& column = iDefinition.GetColumn(c);
    KOSPlxAny value;
    if (column.key == K().type || column.key == K().name || column.key == K().revision) {
      if (FAILED(_GetData(iRecord, column, value))) {
        oError = MissingKey(column);
        return E_FAIL;
      }
    } else {
      if (selectdata.IsEmpty() && FAILED(iRecord.GetJsonObject(K().selectdata, selectdata))) {
        oError = KOSPlxUTF8String("Unable to retrieve selectdata tag in Json received from server.");
        return E_FAIL;
      }
      if (FAILED(_GetData(selectdata, column, value))) {
        oError = MissingKey(column);
        return E_FAIL;
      }
    }
    // Field failures stay in the row.
    ioRow.NextField(value, GetContext(), iDefinition, column);
  }
  return S_OK;
}

void KOSA5JsonParser::_ProcessFooter(const KOSPlxJsonObject& iFooter)
{
  std::int64_t elapsed = 0;
  if (SUCCEEDED(iFooter.GetLong(K().elapsed, elapsed))) _elapsedMs = elapsed;
  KOSUnicodeString globalError;
  if (SUCCEEDED(iFooter.GetString(K().globalError, globalError))) _globalError = KOSPlxUTF8String(globalError);
}

void KOSA5JsonParser::_HandleParsingError(const KOSPlxUTF8String& iMessage)
{
  if (_status.load() == KOSA5::ParseFailed) return;
  _errorMessage = iMessage;
  _status.store(KOSA5::ParseFailed);
  _PublishFailure();
}

HRESULT KOSA5JsonParser::Abort()
{
  if (GetStatus() == KOSA5::ParseFailed) return 0;
  // A finished answer stays as it is: its unread rows are still wanted.
  if (_finished) return 1;
  _HandleParsingError("Parse abort requested");
  return 0;
}

KOSA5::ParseStatus KOSA5JsonParser::GetStatus() { return _status.load(); }

KOSA5::ParseStatus KOSA5JsonParser::GetErrorInfo(KOSA5::ErrorInfo& ioInfo)
{
  ioInfo.status = GetStatus();
  ioInfo.message = _errorMessage;
  ioInfo.line = 0;
  ioInfo.rowInResult = static_cast<std::int32_t>(_rows);
  return ioInfo.status;
}

bool KOSA5JsonParser::HasServerGlobalError() { return !_globalError.IsEmpty(); }

KOSPlxUTF8String KOSA5JsonParser::GetServerGlobalError() { return _globalError; }

void KOSA5JsonParser::PostError(const KOSUnicodeString& iMessage) { _globalError = KOSPlxUTF8String(iMessage); }
