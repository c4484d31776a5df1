/*
 * Identifies a cached resource by its URL, stamp and late type, and derives from these a stream id
 * that serves as its key. The id is computed on first demand and then kept, with _idState telling
 * threads whether it is missing, being computed, ready or failed. GetStreamId, the dump, the
 * comparison and the hash all go through _Compute, so the first of them pays for the computation.
 * The managers let containers compare and hash references or bare ids, and two C functions offer
 * the id as text.
 */
#include "KOSQvxResourceReference.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KOSIPlxBinaryStream.h"
#include "KOSQvxBase64Converter.h"
#include "KOSQvxCioUtils.h"
#include "KOSWPlxBinaryStream.h"

KOSUnicodeString KOSQvxStreamId::DumpStreamId() const
{
  std::string text;
  KOSQvxBase64Converter::BytesToBase64String(_bytes, kSize, text);
  return KOSUnicodeString(text.empty() ? std::string("INVALID_UUID") : text);
}

KOSWPlxBinaryStream& KOSQvxStreamId::ReadFromStream(KOSWPlxBinaryStream& ioStream)
{
  // Read into a local buffer first, so that a read failing halfway leaves a zeroed id and not a
  // mixture of old and new bytes.
  std::uint8_t bytes[kSize] = {};
  if (SUCCEEDED(ioStream.ReadBytes(bytes, kSize)))
    std::memcpy(_bytes, bytes, kSize);
  else
    std::memset(_bytes, 0, kSize);
  return ioStream;
}

KOSWPlxBinaryStream& KOSQvxStreamId::WriteInStream(KOSWPlxBinaryStream& ioStream) const
{
  ioStream.WriteBytes(_bytes, kSize);
  return ioStream;
}

// Written by hand because the atomic state cannot be copied by a default copy constructor.
KOSQvxResourceReference::KOSQvxResourceReference(const KOSQvxResourceReference& iOther) { _CopyFrom(iOther); }

KOSQvxResourceReference& KOSQvxResourceReference::operator=(const KOSQvxResourceReference& iOther)
{
  if (this != &iOther) _CopyFrom(iOther);
  return *this;
}

void KOSQvxResourceReference::_CopyFrom(const KOSQvxResourceReference& iOther)
{
  _url = iOther._url;
  _wmStamp = iOther._wmStamp;
  _lateType = iOther._lateType;
  // The state is read before the id: seeing kComputed or kFailed with acquire order guarantees
  // that the id written before it is visible too.
  std::uint8_t state = iOther._idState.load(std::memory_order_acquire);
  while (state == kComputing) {  // another thread is publishing it: take the result
    iOther._idState.wait(kComputing, std::memory_order_acquire);
    state = iOther._idState.load(std::memory_order_acquire);
  }
  if (state == kComputed || state == kFailed)
    _streamId = iOther._streamId;
  else
    _streamId = KOSQvxStreamId();
  // If the source had no id yet, the copy starts without one as well and computes its own on
  // demand.
  _idState.store(state, std::memory_order_release);
}

std::uint8_t KOSQvxResourceReference::_Compute() const
{
  std::uint8_t state = _idState.load(std::memory_order_acquire);
  if (state == kComputed || state == kFailed) return state;
  std::uint8_t expected = kNotComputed;
  // Exactly one thread moves the state from kNotComputed to kComputing and does the work; the
  // others fall through to the wait below.
  if (_idState.compare_exchange_strong(expected, kComputing, std::memory_order_acq_rel)) {
    KOSQvxStreamId id;
    const HRESULT hr =
        KOSQvxCioUtils::CreateStreamId(_url, _lateType, static_cast<unsigned int>(_wmStamp), &id);
    // The id must be complete before the state is stored, since readers take it without a lock
    // once they see a final state. A failure is final too: later calls return kFailed without
    // trying again.
    _streamId = SUCCEEDED(hr) ? id : KOSQvxStreamId();
    state = SUCCEEDED(hr) ? kComputed : kFailed;
    _idState.store(state, std::memory_order_release);
    _idState.notify_all();
    return state;
  }
  while ((state = _idState.load(std::memory_order_acquire)) == kComputing) _idState.wait(kComputing);
  return state;
}

// After a failed computation the reference returned is to a default id, so callers that must tell
// the difference ask GetStreamIdStatus.
const KOSQvxStreamId& KOSQvxResourceReference::GetStreamId() const
{
  _Compute();
  return _streamId;
}

HRESULT KOSQvxResourceReference::GetStreamIdStatus() const { return _Compute() == kComputed ? S_OK : E_FAIL; }

void KOSQvxResourceReference::_SetStreamId(const KOSQvxStreamId& iId)
{
  // Written without claiming kComputing, so no other thread may be using this reference during the
  // call.
  _streamId = iId;
  _idState.store(kComputed, std::memory_order_release);
}

KOSUnicodeString KOSQvxResourceReference::Dump(unsigned char iWithStreamId) const
{
  KOSUnicodeString urlText;
  _url.ConvertToString(urlText);
  std::string text = urlText.ConvertToUTF8() + " WS=" + std::to_string(_wmStamp) + " LT=" + _lateType.ConvertToUTF8();
  // Only the exact value 1 adds the id, and asking for it can trigger the computation.
  if (iWithStreamId == 1) text += " Sha=" + GetStreamId().DumpStreamId().ConvertToUTF8();
  return KOSUnicodeString(text);
}

int KOSQvxResourceReferenceManager::Compare(const void* iA, const void* iB) const
{
  // Only the ids are compared, so both pointers must lead to KOSQvxResourceReference objects; a
  // first comparison may compute their ids.
  return std::memcmp(static_cast<const KOSQvxResourceReference*>(iA)->GetStreamId()._bytes,
                     static_cast<const KOSQvxResourceReference*>(iB)->GetStreamId()._bytes, KOSQvxStreamId::kSize);
}

std::uint32_t KOSQvxResourceReferenceManager::Hash(const void* iElement) const
{
  // Delegating to the id's hash keeps the two in step: references that compare equal have equal
  // hashes.
  return KOSQvxStreamIdManager::Get().Hash(&static_cast<const KOSQvxResourceReference*>(iElement)->GetStreamId());
}

const KOSQvxResourceReferenceManager& KOSQvxResourceReferenceManager::Get()
{
  static const KOSQvxResourceReferenceManager sManager;
  return sManager;
}

int KOSQvxStreamIdManager::Compare(const void* iA, const void* iB) const
{
  return std::memcmp(static_cast<const KOSQvxStreamId*>(iA)->_bytes, static_cast<const KOSQvxStreamId*>(iB)->_bytes,
                     KOSQvxStreamId::kSize);
}

std::uint32_t KOSQvxStreamIdManager::Hash(const void* iElement) const
{
  std::uint32_t h;
  // memcpy avoids an unaligned read of the byte array. The value follows the host's byte order, so
  // it must not be stored or sent elsewhere.
  std::memcpy(&h, static_cast<const KOSQvxStreamId*>(iElement)->_bytes, sizeof h);
  // Clearing the top bit keeps the hash within 0 to 2147483647, so it stays positive when held in
  // a signed int.
  return h & 0x7FFFFFFFu;
}

const KOSQvxStreamIdManager& KOSQvxStreamIdManager::Get()
{
  static const KOSQvxStreamIdManager sManager;
  return sManager;
}

// Returns the id as text that the caller owns and must give back to FreeStreamId. The answer is
// null if an argument is null, the stamp is not valid or the id cannot be computed.
extern "C" char* GetStreamId(const char* iPath, const char* iProtocol, const char* iKeyPart, const char* iWMStamp,
                             const char* iLateType)
{
  if (!iPath || !iProtocol || !iKeyPart || !iWMStamp || !iLateType) return nullptr;
  // A stamp that is not a whole decimal number would name some other stream.
  errno = 0;
  char* end = nullptr;
  const long stamp = std::strtol(iWMStamp, &end, 10);
  // strtol stops at the first character it cannot use, so "12x" fails on *end and "" on end ==
  // iWMStamp, while "-1" passes. Where long has 64 bits, "2147483648" sets no errno and is caught
  // by the INT_MAX test.
  if (end == iWMStamp || *end != '\0' || errno != 0 || stamp < INT_MIN || stamp > INT_MAX) return nullptr;
  const KOSQvxResourceReference reference(
      KOSVVSUrl(KOSPlxKeyString(iProtocol), KOSPlxKeyString(iKeyPart), KOSUnicodeString(iPath)),
      static_cast<int>(stamp), KOSUnicodeString(iLateType));
  if (FAILED(reference.GetStreamIdStatus())) return nullptr;
  const std::string text = reference.GetStreamId().DumpStreamId().ConvertToUTF8();
  char* out = new char[text.size() + 1];
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

// Must be delete[] to match the new[] in GetStreamId; a null pointer is accepted.
extern "C" void FreeStreamId(char* iText) { delete[] iText; }
