// The binary record of a descriptor's properties.
#include <cstdint>
#include <string>

#include "KOSPLMSDProperties.h"
#include "KOSPlxLogError.h"
#include "KOSWPlxBinaryStream.h"

namespace {

// Comes first in a record. Unstream accepts a marker below 2 and refuses a higher one before it
// reads the count.
constexpr std::int32_t kMarker = 1;
// Number of items after the count: Format, Role, LateType, MarkStamp, PersistencyType,
// PersistencyName and the large-file number.
constexpr std::int32_t kCountWithoutSynchro = 7;
constexpr std::int32_t kCountWithSynchro = 8;

}  // namespace

// Unstream reads the items in the order in which they are written here, so an item added, moved or
// retyped has to change in both methods.
HRESULT KOSPLMSDProperties::Stream(KOSWPlxBinaryStream& ioStream) const
{
  const KOSPLMStreamDescriptorKeys& k = sd_keys();
  // Every field is read before anything is written, so a refusal writes nothing.
  KOSUnicodeString format, role, lateType, persistencyType, persistencyName;
  // Role, PersistencyType and PersistencyName pass true and may be empty; Format and LateType pass
  // false, and an empty one ends the write.
  if (FAILED(GetPropertyAsString(k.Format, false, format)) || FAILED(GetPropertyAsString(k.Role, true, role)) ||
      FAILED(GetPropertyAsString(k.LateType, false, lateType)) ||
      FAILED(GetPropertyAsString(k.PersistencyType, true, persistencyType)) ||
      FAILED(GetPropertyAsString(k.PersistencyName, true, persistencyName)))
    return E_FAIL;

  int markStamp = 0;
  const HRESULT mark = GetPropertyAsInt(k.MarkStamp, markStamp);
  // S_FALSE is a success code that FAILED would let through, so it has to be tested by name.
  if (mark == E_INVALIDARG || mark == S_FALSE) {
    KOSPlx::LogError(0, __FILE__, __LINE__, "NUXxSPWS01", "Getting empty WatermarkStamp at SD properties stream");
    return E_FAIL;
  }
  if (FAILED(mark)) {
    KOSPlx::LogError(0, __FILE__, __LINE__, "NUXxSPWS02", "Failed getting numeric WatermarkStamp at SD properties stream");
    return E_FAIL;
  }
  if (markStamp == 0)
    KOSPlx::LogError(0, __FILE__, __LINE__, "NUXxSPWS03", "Getting null WatermarkStamp at SD properties stream");

  KOSUnicodeString synchroText;
  if (FAILED(GetPropertyAsString(k.SynchroStamp, true, synchroText))) return E_FAIL;
  std::int32_t count = kCountWithoutSynchro;
  int synchroStamp = 0;
  // A descriptor without SynchroStamp is still written, with count 7. The text "0" is not empty,
  // so a zero stamp is logged but gives count 8.
  if (synchroText.IsEmpty()) {
    KOSPlx::LogError(0, __FILE__, __LINE__, "NUXxSPSS01", "Getting empty SynchroStamp at SD properties stream");
  } else {
    if (FAILED(synchroText.ConvertToNum(synchroStamp, "%d"))) {
      KOSPlx::LogError(0, __FILE__, __LINE__, "NUXxSPSS02", [&] {
        return "Failed getting numeric SynchroStamp at SD properties stream: " + synchroText.ConvertToUTF8();
      });
      return E_FAIL;
    }
    if (synchroStamp == 0)
      KOSPlx::LogError(0, __FILE__, __LINE__, "NUXxSPSS03", "Getting null SynchroStamp at SD properties stream");
    count = kCountWithSynchro;
  }

  std::int32_t largeFile = 2;  // unknown: absent or not a Boolean
  unsigned char isLarge = 0;
  if (const KOSPlxAny* value = _block.Find(k.IsLargeFile); value && SUCCEEDED(value->TryGetBoolean(isLarge)))
    largeFile = isLarge ? 1 : 0;

  ioStream.WriteInt(kMarker);
  ioStream.WriteInt(count);
  ioStream.WriteString(format, 0);
  ioStream.WriteString(role, 0);
  ioStream.WriteString(lateType, 0);
  ioStream.WriteInt(markStamp);
  ioStream.WriteString(persistencyType, 0);
  ioStream.WriteString(persistencyName, 0);
  ioStream.WriteInt(largeFile);
  // Written last, so the items before it keep their places whether the count is 7 or 8.
  if (count == kCountWithSynchro) ioStream.WriteInt(synchroStamp);
  // Items after a failure do nothing; a failed write is never reported as done.
  return FAILED(ioStream.GetState()) ? ioStream.GetState() : S_OK;
}

HRESULT KOSPLMSDProperties::Unstream(KOSWPlxBinaryStream& ioStream)
{
  std::int32_t marker = 0;
  if (FAILED(ioStream.ReadInt(marker)) || marker >= 2) return E_FAIL;

  std::int32_t count = 0, markStamp = 0, largeFile = 0;
  KOSUnicodeString format, role, lateType, persistencyType, persistencyName;
  ioStream.ReadInt(count);
  ioStream.ReadString(format, 0);
  ioStream.ReadString(role, 0);
  ioStream.ReadString(lateType, 0);
  ioStream.ReadInt(markStamp);
  ioStream.ReadString(persistencyType, 0);
  ioStream.ReadString(persistencyName, 0);
  ioStream.ReadInt(largeFile);
  // A cut or damaged record fails the stream's state, which every later item keeps.
  if (FAILED(ioStream.GetState()) || count < kCountWithoutSynchro) return E_FAIL;
  if (markStamp == 0)
    KOSPlx::LogError(0, __FILE__, __LINE__, "NUXxUPWS01", "Getting null WatermarkStamp at SD properties unstream");

  KOSUnicodeString synchroText;
  // A count of 9 is accepted too, but only 8 reads one more item; whatever follows stays in the
  // stream.
  if (count == kCountWithSynchro) {
    std::int32_t synchroStamp = 0;
    if (FAILED(ioStream.ReadInt(synchroStamp))) return E_FAIL;
    if (synchroStamp == 0)
      KOSPlx::LogError(0, __FILE__, __LINE__, "NUXxUPSS01", "Getting null SynchroStamp at SD properties unstream");
    synchroText.BuildFromNum(synchroStamp, "%d");
  }

  // 2 becomes -1, which leaves IsLargeFile out of the block; a number other than 1 and 2 gives
  // false.
  const int isLargeFile = largeFile == 2 ? -1 : largeFile == 1 ? 1 : 0;
  KOSPlxKeyValueBlock block;
  // The argument order differs from the record: PersistencyName comes before LateType and
  // PersistencyType. These strings share one type, so a swap would compile unnoticed.
  BuildSDBlock(KOSPlxKeyString(format), role, persistencyName, lateType, persistencyType, KOSPlxAny(markStamp),
               KOSPlxAny(synchroText), isLargeFile, -1, block);
  // The old properties are replaced only after the last check, so a refused record leaves them as
  // they were.
  _block = std::move(block);
  return S_OK;
}
