/*
 * Turns index orders into their binary form and back, and into text for dumps. Each order class
 * writes its own fields, and KOSQvxCcReadOrder reads a 16-bit tag, then the fields in the same
 * order, and builds the matching object. A change to a Write method therefore needs the same
 * change in its case of the switch. The Write methods here don't emit the tag, so it has to be put
 * in front separately.
 */
#include "KOSQvxCcIndexOrder.h"

#include <string>

#include "KOSWPlxBinaryStream.h"

namespace {

std::string Id(const KOSQvxStreamId& iId) { return iId.DumpStreamId().ConvertToUTF8(); }

std::string Text(const KOSUuid& iId) { return iId.ToString(); }

void Put(KOSUnicodeString& oText, const std::string& iText) { oText = KOSUnicodeString(iText); }

// Flags take one byte, 1 or 0; the reader treats any value other than 1 as false.
HRESULT WriteFlag(KOSWPlxBinaryStream& ioStream, bool iFlag)
{
  const std::uint8_t byte = iFlag ? 1 : 0;
  return ioStream.WriteBytes(&byte, 1);
}

// Builds the order only if the reads succeeded, otherwise oOrder stays empty. The arguments are
// evaluated in either case, so they must be valid even after a failed read.
template <typename T, typename... Args>
void Make(HRESULT iState, KOSPlxSR<KOSQvxCcIndexOrder>& oOrder, Args&&... iArgs)
{
  if (SUCCEEDED(iState)) oOrder = KOSPlxSR<KOSQvxCcIndexOrder>(new T(std::forward<Args>(iArgs)...));
}

}  // namespace

// The separator is a line break plus iLevel spaces, so level 3 puts each part on its own line
// behind three spaces. A negative level counts as 0.
void KOSQvxCcIndexOrder::DumpIndented(KOSUnicodeString& oText, int iLevel) const
{
  const KOSUnicodeString separator(std::string("\n") + std::string(static_cast<std::size_t>(iLevel > 0 ? iLevel : 0), ' '));
  KOSUnicodeString body;
  Dump(body, separator);
  oText = separator + body + KOSUnicodeString("\n");
}

HRESULT KOSQvxCcNullIndexOrder::Write(KOSWPlxBinaryStream& ioStream) const
{
  // This class stands for both ends of a block. The start carries the block's length; the end has
  // no fields, so only the stream's state is returned.
  return _start ? ioStream.WriteInt64(_blockLength) : ioStream.GetState();
}

void KOSQvxCcNullIndexOrder::Dump(KOSUnicodeString& oText, const KOSUnicodeString&) const
{
  Put(oText, "Error, KOSQvxCcNullIndexOrder should not be dumped");
}

HRESULT KOSQvxCcLockIndexOrder::Write(KOSWPlxBinaryStream& ioStream) const
{
  _streamId.WriteInStream(ioStream);
  ioStream.WriteSize64(_size);
  // The result of Marshal is checked apart from the stream's state, so an error from either
  // reaches the caller.
  const HRESULT hr = _urlInfo.Marshal(ioStream);
  return FAILED(hr) ? hr : ioStream.GetState();
}

void KOSQvxCcLockIndexOrder::Dump(KOSUnicodeString& oText, const KOSUnicodeString& iSeparator) const
{
  const std::string s = iSeparator.ConvertToUTF8();
  Put(oText, "LOCK" + s + Id(_streamId) + s + "Size:" + std::to_string(static_cast<std::int64_t>(_size)) + s +
                 _urlInfo.ToString().ConvertToUTF8());
}

HRESULT KOSQvxCcUnlockIndexOrder::Write(KOSWPlxBinaryStream& ioStream) const
{
  _streamId.WriteInStream(ioStream);
  return ioStream.WriteUuid(_lockId);
}

void KOSQvxCcUnlockIndexOrder::Dump(KOSUnicodeString& oText, const KOSUnicodeString& iSeparator) const
{
  const std::string s = iSeparator.ConvertToUTF8();
  Put(oText, "UNLOCK" + s + Id(_streamId) + s + "Ctx : " + Text(_lockId));
}

// Host and process id are set together or not at all: an id below 1 or an empty host leaves the
// former values in place.
HRESULT KOSQvxCcLockUnlockLsidOrder::SetHostAndPid(const KOSUnicodeString& iHost, int iPid)
{
  if (iPid < 1 || iHost.IsEmpty()) return E_FAIL;
  _host = iHost;
  _pid = iPid;
  return S_OK;
}

// A process id of 0 means that none is known. oPid is then 0 and oHost is left untouched.
bool KOSQvxCcLockUnlockLsidOrder::GetHostAndPid(KOSUnicodeString& oHost, int& oPid) const
{
  oPid = 0;
  if (_pid == 0) return false;
  oHost = _host;
  oPid = _pid;
  return true;
}

HRESULT KOSQvxCcLockUnlockLsidOrder::Write(KOSWPlxBinaryStream& ioStream) const
{
  WriteFlag(ioStream, _lock);
  ioStream.WriteUuid(_lsid);
  const HRESULT hr = ioStream.WriteInt(_pid);
  // The host follows only when the process id is not 0; the reader applies the same test to know
  // whether to expect a string.
  return _pid != 0 ? ioStream.WriteString(_host) : hr;
}

void KOSQvxCcLockUnlockLsidOrder::Dump(KOSUnicodeString& oText, const KOSUnicodeString& iSeparator) const
{
  const std::string s = iSeparator.ConvertToUTF8();
  Put(oText, std::string(_lock ? "LOCK_LSID" : "UNLOCK_LSID") + s + "Ctx : " + Text(_lsid) + s + "Pid:" +
                 std::to_string(_pid) + s + "HostName:" + _host.ConvertToUTF8());
}

HRESULT KOSQvxCcDlidIndexOrder::Write(KOSWPlxBinaryStream& ioStream) const
{
  WriteFlag(ioStream, _lock);
  return ioStream.WriteUuid(_dlid);
}

void KOSQvxCcDlidIndexOrder::Dump(KOSUnicodeString& oText, const KOSUnicodeString& iSeparator) const
{
  const std::string s = iSeparator.ConvertToUTF8();
  Put(oText, std::string(_lock ? "LOCK_DLID" : "UNLOCK_DLID") + s + "Ctx : " + Text(_dlid));
}

HRESULT KOSQvxCcInvalidIndexOrder::Write(KOSWPlxBinaryStream& ioStream) const
{
  _archiveKey.WriteInStream(ioStream);
  return ioStream.GetState();
}

void KOSQvxCcInvalidIndexOrder::Dump(KOSUnicodeString& oText, const KOSUnicodeString& iSeparator) const
{
  Put(oText, "INVALID" + iSeparator.ConvertToUTF8() + Id(_archiveKey));
}

// The URL is stored as its four parts rather than one text, and the reader rebuilds it from them
// without parsing.
HRESULT KOSQvxCcRemoveIndexOrder::Write(KOSWPlxBinaryStream& ioStream) const
{
  ioStream.WriteKeyString(_url.GetProtocol());
  ioStream.WriteKeyString(_url.GetKey());
  ioStream.WriteString(_url.GetPath());
  return ioStream.WriteString(_url.GetSearchPart());
}

void KOSQvxCcRemoveIndexOrder::Dump(KOSUnicodeString& oText, const KOSUnicodeString& iSeparator) const
{
  KOSUnicodeString url;
  _url.ConvertToString(url);
  Put(oText, "REMOVE" + iSeparator.ConvertToUTF8() + url.ConvertToUTF8());
}

// Reads one order. oOrder is emptied first and is filled only on success. An unknown tag fails,
// and since orders carry no length of their own here, the reader can't skip it to reach the next
// one.
HRESULT KOSQvxCcReadOrder(KOSWPlxBinaryStream& ioStream, KOSPlxSR<KOSQvxCcIndexOrder>& oOrder,
                          std::uint16_t iExpectedTag)
{
  oOrder.Reset();
  std::uint16_t tag = 0;
  if (FAILED(ioStream.ReadUShort(tag))) return E_FAIL;
  // The tag has been consumed by now, so after a mismatch the stream no longer stands at the start
  // of the order.
  if (iExpectedTag != KOSQvxCcTagAny && tag != iExpectedTag) return E_FAIL;

  KOSQvxStreamId id;
  KOSUuid uuid = KOSUuid::Null();
  std::uint8_t flag = 0;
  HRESULT hr = E_FAIL;
  switch (tag) {
    case KOSQvxCcTagLock: {
      std::uint64_t size = 0;
      KOSQvxCcUrlInfo info;
      id.ReadFromStream(ioStream);
      ioStream.ReadSize64(size);
      // Checked before Unmarshal, so that the URL information is not read from a stream that has
      // already failed.
      if (FAILED(ioStream.GetState())) return ioStream.GetState();
      hr = info.Unmarshal(ioStream);
      if (FAILED(hr)) return hr;
      Make<KOSQvxCcLockIndexOrder>(hr, oOrder, id, info, size);
      break;
    }
    case KOSQvxCcTagUnlock:
      id.ReadFromStream(ioStream);
      hr = ioStream.ReadUuid(uuid);
      Make<KOSQvxCcUnlockIndexOrder>(hr, oOrder, id, uuid);
      break;
    case KOSQvxCcTagLsid: {
      std::int32_t pid = 0;
      KOSUnicodeString host;
      ioStream.ReadBytes(&flag, 1);
      ioStream.ReadUuid(uuid);
      hr = ioStream.ReadInt(pid);
      // Tests for "not 0" rather than "above 0": even with a negative id the host string is in the
      // stream and must be consumed, or the next order would be read from the wrong place.
      if (pid != 0) hr = ioStream.ReadString(host);
      if (SUCCEEDED(hr)) {
        auto* order = new KOSQvxCcLockUnlockLsidOrder(uuid, flag == 1);
        // oOrder takes ownership before the next call; order stays usable because oOrder keeps the
        // object alive.
        oOrder = KOSPlxSR<KOSQvxCcIndexOrder>(order);
        order->SetHostAndPid(host, pid);  // refused for pid < 1 or no host: none kept
      }
      break;
    }
    case KOSQvxCcTagDlid:
      ioStream.ReadBytes(&flag, 1);
      hr = ioStream.ReadUuid(uuid);
      Make<KOSQvxCcDlidIndexOrder>(hr, oOrder, uuid, flag == 1);
      break;
    case KOSQvxCcTagBlockStart: {
      std::int64_t length = 0;
      hr = ioStream.ReadInt64(length);
      Make<KOSQvxCcNullIndexOrder>(hr, oOrder, true, length);
      break;
    }
    case KOSQvxCcTagBlockEnd:
      hr = ioStream.GetState();
      // An end has no length, so -1 is passed in its place.
      Make<KOSQvxCcNullIndexOrder>(hr, oOrder, false, -1);
      break;
    case KOSQvxCcTagInvalid:
      id.ReadFromStream(ioStream);
      hr = ioStream.GetState();
      Make<KOSQvxCcInvalidIndexOrder>(hr, oOrder, id);
      break;
    case KOSQvxCcTagRemove: {
      KOSPlxKeyString protocol, key;
      KOSUnicodeString path, search;
      ioStream.ReadKeyString(protocol);
      ioStream.ReadKeyString(key);
      ioStream.ReadString(path);
      hr = ioStream.ReadString(search);
      Make<KOSQvxCcRemoveIndexOrder>(hr, oOrder, KOSVVSUrl(protocol, key, path, search));
      break;
    }
    default:
      return E_FAIL;
  }
  return hr;
}
