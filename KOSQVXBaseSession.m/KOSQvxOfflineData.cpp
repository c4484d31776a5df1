/*
 * Gets a value from the offline store or from online, with one class for each form: raw buffer,
 * binary and stream. Offline, or when the caller accepts a stored copy and there may be one, the
 * store answers. Otherwise FetchOnlineData supplies the value, which is stored before it is handed
 * out, so an online success also leaves a copy for offline use. SetOfflineDataKey must come first,
 * since _key and _name choose the item.
 */
#include "KOSIPlxBinaryStream.h"
#include "KOSQvxAsserts.h"
#include "KOSQvxOfflineDataAccess.h"
#include "KOSQvxOnlineOfflineSwitch.h"

namespace {

void Report(int iLine, const char* iText) { __QvxAssertionFailed(__FILE__, iLine, KOSUnicodeString(iText)); }

}  // namespace

KOSQvxOfflineDataBase::~KOSQvxOfflineDataBase() = default;

HRESULT KOSQvxOfflineDataBase::SetOfflineDataKey(unsigned int iKey) { return SetOfflineDataKey(iKey, _name); }

HRESULT KOSQvxOfflineDataBase::SetOfflineDataKey(unsigned int iKey, const KOSUnicodeString& iName)
{
  KOSUnicodeString registered;
  // The key can be set once only, and it must be one that the registry gave out; registered serves
  // just for that test.
  if (_key != 0 || !KOSQvxOfflineDataAccess::GetRegisteredName(iKey, registered)) {
    Report(__LINE__, "KOSQvxOfflineDataBase::SetOfflineDataKey: a key is set already or unknown");
    return E_UNEXPECTED;
  }
  _key = iKey;
  _name = iName;
  return S_OK;
}

bool KOSQvxOfflineDataBase::_UseStoredCopy(unsigned char iUseStoredCopy) const
{
  // Only a plain S_FALSE leads to a fetch. An error counts as a stored copy, so the caller gets
  // the store's answer.
  return iUseStoredCopy && KOSQvxOfflineDataAccess::HasOfflineData(_key, _name) != S_FALSE;
}

HRESULT KOSQvxOfflineData::GetOfflineData(unsigned char*& oBuffer, unsigned int& oSize,
                                          unsigned char iUseStoredCopy)
{
  if (!KOSQvxOnlineOfflineSwitch::IsOnline() || _UseStoredCopy(iUseStoredCopy))
    return KOSQvxOfflineDataAccess::GetOfflineData(_key, _name, oBuffer, oSize);
  unsigned char* buffer = nullptr;
  unsigned int size = 0;
  HRESULT hr = FetchOnlineData(buffer, size);
  // S_FALSE ends here too, with oBuffer and oSize unchanged.
  if (hr != S_OK) return hr;
  if (!buffer || size == 0) {
    delete[] buffer;
    Report(__LINE__, "KOSQvxOfflineData: nothing was fetched");
    return E_UNEXPECTED;
  }
  hr = KOSQvxOfflineDataAccess::SetOfflineData(_key, _name, buffer, size);
  if (FAILED(hr)) {
    Report(__LINE__, "KOSQvxOfflineData: the fetched data cannot be stored");
    delete[] buffer;
    return hr;
  }
  // The caller now owns the buffer, an array to free with delete[].
  oBuffer = buffer;
  oSize = size;
  return S_OK;
}

HRESULT KOSQvxOfflineDataForBinary::GetOfflineData(KOSBinary& oValue, unsigned char iUseStoredCopy)
{
  if (!KOSQvxOnlineOfflineSwitch::IsOnline() || _UseStoredCopy(iUseStoredCopy))
    return KOSQvxOfflineDataAccess::GetOfflineData(_key, _name, oValue);
  // A local value, so that oValue changes only once the fetch and the store have both succeeded.
  KOSBinary fetched;
  HRESULT hr = FetchOnlineData(fetched);
  if (hr != S_OK) return hr;
  hr = KOSQvxOfflineDataAccess::SetOfflineData(_key, _name, fetched);
  if (FAILED(hr)) {
    Report(__LINE__, "KOSQvxOfflineDataForBinary: the fetched data cannot be stored");
    return hr;
  }
  oValue = std::move(fetched);
  return S_OK;
}

HRESULT KOSQvxOfflineDataForStream::GetOfflineData(KOSIPlxBinaryStream* ioStream, unsigned char iUseStoredCopy)
{
  if (!KOSQvxOnlineOfflineSwitch::IsOnline() || _UseStoredCopy(iUseStoredCopy))
    return KOSQvxOfflineDataAccess::GetOfflineData(_key, _name, ioStream);
  if (!ioStream) {
    Report(__LINE__, "KOSQvxOfflineDataForStream: no stream");
    return E_UNEXPECTED;
  }
  HRESULT hr = FetchOnlineData(ioStream);
  if (hr != S_OK) return hr;
  hr = KOSQvxOfflineDataAccess::SetOfflineData(_key, _name, ioStream);
  if (FAILED(hr)) {
    Report(__LINE__, "KOSQvxOfflineDataForStream: the fetched data cannot be stored");
    return hr;
  }
  // Storing may have moved the stream, so it is rewound for the caller to read from the start.
  hr = ioStream->SetPosition(0);
  if (FAILED(hr)) Report(__LINE__, "KOSQvxOfflineDataForStream: the stream cannot be positioned");
  return hr;
}
