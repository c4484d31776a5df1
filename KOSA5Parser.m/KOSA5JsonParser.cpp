#include "KOSA5JsonParser.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "KOSA5CsvRow.h"
#include "KOSA5CsvRowDefinition.h"
#include "KOSA5FieldDescription.h"
#include "KOSPlxJsonArray.h"
#include "KOSPlxJsonItem.h"
#include "KOSPlxJsonObject.h"
#include "KOSPlxKeyString.h"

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

}  // namespace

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
  return S_OK;
}

void KOSA5JsonParser::Text::Append(const char* iData, std::size_t iSize)
{
  if (_size + iSize + 1 > _capacity) {
    const std::size_t capacity = std::max<std::size_t>({_capacity * 2, _size + iSize + 1, 65536});
    void* grown = std::realloc(_data, capacity);
    if (!grown) throw std::bad_alloc();
    _data = static_cast<char*>(grown);
    _capacity = capacity;
  }
  std::memcpy(_data + _size, iData, iSize);
  _size += iSize;
  _data[_size] = '\0';
}

void KOSA5JsonParser::Text::Clear()
{
  std::free(_data);
  _data = nullptr;
  _size = _capacity = 0;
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
  HRESULT loaded;
  // An empty body is text that is no JSON object, not a missing argument;
  // the text ends at its first NUL.
  loaded = answer.LoadFromChar(_text.c_str());
  _text.Clear();
  _finished = true;
  if (FAILED(loaded)) {
    _HandleParsingError("Invalid json");
    return loaded;
  }
  KOSPlxJsonObject response;
  if (FAILED(answer.GetJsonObject(K().response, response))) {
    _HandleParsingError("Cannot find 'jovq_response' object");
    return E_FAIL;
  }
  _ProcessJOVQResponse(response);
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
    if (SUCCEEDED(results.GetJsonObject(i, result)) && !result.IsEmpty()) _ProcessResult(result);
  }
}

void KOSA5JsonParser::_ProcessResult(const KOSPlxJsonObject& iResult)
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
  if (value.IsList()) {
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

void KOSA5JsonParser::_ProcessOutput(const KOSPlxJsonObject& iRecord, KOSA5::CsvRowDefinition& iDefinition)
{
  KOSPlxSR<KOSA5::CsvRow> row = KOSPlxSR<KOSA5::CsvRow>::Adopt(iDefinition.NewRow());
  if (FAILED(_ProcessCsvRowData(iRecord, iDefinition, *row))) return;
  row->Finish();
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
                                            KOSA5::CsvRow& ioRow)
{
  KOSPlxJsonObject selectdata;
  for (int c = 1; c <= iDefinition.Columns(); ++c) {
    const KOSA5::FieldDescription& column = iDefinition.GetColumn(c);
    KOSPlxAny value;
    if (column.key == K().type || column.key == K().name || column.key == K().revision) {
      if (FAILED(_GetData(iRecord, column, value))) {
        _HandleParsingError(MissingKey(column));
        return E_FAIL;
      }
    } else {
      if (selectdata.IsEmpty() && FAILED(iRecord.GetJsonObject(K().selectdata, selectdata))) {
        _HandleParsingError("Unable to retrieve selectdata tag in Json received from server.");
        return E_FAIL;
      }
      if (FAILED(_GetData(selectdata, column, value))) {
        _HandleParsingError(MissingKey(column));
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
