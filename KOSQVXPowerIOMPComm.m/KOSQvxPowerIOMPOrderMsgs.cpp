/*
 * Defines four transaction messages and how they travel between processes: connection data, a list
 * of URL pairs with parameters, a PLM query and a task object. The sender fills a message through
 * its setters or constructor, and StreamData writes the common transaction part followed by the
 * message's own fields. UnstreamData on the other side reads them back, after which the getters or
 * Run give access to them. Fields are recognised by their position alone, so a change to one of
 * the two methods needs the same change in the other. The streamer comes from the message itself
 * and is held by Streamer for one operation.
 */
#include "KOSQvxPowerIOMPOrderMsgs.h"

#include <algorithm>
#include <cstring>

#include "KOSComponentRegistry.h"
#include "KOSFatalCheck.h"
#include "KOSProcess.h"
#include "KOSVVSUrlUtils.h"
#include "KOSWPlxBinaryStream.h"

KOS_DEFINE_CLASS(KOSQvxPowerIOMPConnectMsg, KOSQvxPowerIOMPTransactionMsg, nullptr, "KOSQVXPowerIOMPComm")
KOS_DEFINE_CLASS(KOSQvxPowerIOMPListUrlsMsg, KOSQvxPowerIOMPTransactionMsg, nullptr, "KOSQVXPowerIOMPComm")
KOS_DEFINE_CLASS(KOSQvxPowerIOMPPLMQLTransactionMsg, KOSQvxPowerIOMPTransactionMsg, nullptr, "KOSQVXPowerIOMPComm")
KOS_DEFINE_CLASS(KOSQvxPowerIOMPGenericTransactionMsg, KOSQvxPowerIOMPTransactionMsg, nullptr, "KOSQVXPowerIOMPComm")

namespace {

// These objects register the four classes while the library is loaded, so that they can be made by
// name. The names are the same strings that SetMessageHeader passes to _Specify and have to stay
// equal to them.
KOSRegisterCreation sConnect("KOSQvxPowerIOMPConnectMsg", &KOSCreateByDefault<KOSQvxPowerIOMPConnectMsg>);
KOSRegisterCreation sListUrls("KOSQvxPowerIOMPListUrlsMsg", &KOSCreateByDefault<KOSQvxPowerIOMPListUrlsMsg>);
KOSRegisterCreation sPLMQL("KOSQvxPowerIOMPPLMQLTransactionMsg", &KOSCreateByDefault<KOSQvxPowerIOMPPLMQLTransactionMsg>);
KOSRegisterCreation sGeneric("KOSQvxPowerIOMPGenericTransactionMsg", &KOSCreateByDefault<KOSQvxPowerIOMPGenericTransactionMsg>);
KOSRegisterInterface<KOSIPLMTaskMP> sTaskInterface(IID_KOSIPLMTaskMP, "KOSIPLMTaskMP");

// Answers iIID with iInterface (one reference) when they match.
template <class I>
bool Answer(const KOSIID& iIID, const KOSIID& iWanted, I* iInterface, void** oInterface)
{
  // On a mismatch or a null output pointer nothing is written, and the caller passes the request
  // on to the base class.
  if (!oInterface || !(iIID == iWanted)) return false;
  iInterface->AddRef();
  *oInterface = iInterface;
  return true;
}

// The message's streamer for one stream operation.
struct Streamer {
  explicit Streamer(KOSBaseUnknown* iMessage)
  {
    void* p = nullptr;
    // On failure s stays null and hr keeps the reason, so callers test s and return hr.
    hr = iMessage->QueryInterface(IID_KOSIBBStreamer, &p);
    if (SUCCEEDED(hr)) s = static_cast<KOSIBBStreamer*>(p);
  }
  ~Streamer()
  {
    if (s) s->Release();
  }
  // A copy would release the same reference a second time.
  Streamer(const Streamer&) = delete;
  Streamer& operator=(const Streamer&) = delete;
  KOSIBBStreamer* s = nullptr;
  HRESULT hr = E_FAIL;
};

HRESULT Free(KOSBaseUnknown* iMessage)
{
  // The streamer frees the data it streamed itself, which is why the FreeStreamData methods ignore
  // the buffer and length they are given.
  Streamer st(iMessage);
  if (!st.s) return st.hr;
  return st.s->FreeStreamedData();
}

std::string Utf8(const KOSUnicodeString& iText) { return iText.ConvertToUTF8(); }

// A "PW" URL as its native path round trip; any other as given.
KOSVVSUrl Normalised(const KOSVVSUrl& iUrl)
{
  if (!(iUrl.GetProtocol() == KOSPlxKeyString("PW"))) return iUrl;
  KOSUnicodeString path;
  KOSVVSUrl url;
  // The second conversion runs only when the first one succeeded. If either fails, the URL is kept
  // as given, so SetUrls still stores a complete pair.
  if (FAILED(KOSVVSUrlUtils::FromUrlToNativeFilePath(iUrl, KOSGetOperatingSystem(), path)) ||
      FAILED(KOSVVSUrlUtils::FromNativeFilePathToUrl(path, url)))
    return iUrl;
  return url;
}

}  // namespace

// ---------------------------------------------------------------- connection

HRESULT KOSQvxPowerIOMPConnectMsg::QueryInterface(const KOSIID& iIID, void** oInterface)
{
  if (Answer(iIID, IID_KOSIQvxPowerIOMPConnectMsg, static_cast<KOSIQvxPowerIOMPConnectMsg*>(this), oInterface))
    return S_OK;
  return KOSQvxPowerIOMPTransactionMsg::QueryInterface(iIID, oInterface);
}

HRESULT KOSQvxPowerIOMPConnectMsg::StreamData(void** oBuffer, unsigned int* oLength)
{
  Streamer st(this);
  if (!st.s) return st.hr;
  st.s->BeginStream();
  StreamTransaction(st.s);
  // This flag tells the reader whether a repository and a byte array follow. With 0 the task type
  // comes next, so a repository name set without bytes is not sent.
  st.s->StreamInt(_d._hasBytes ? 1 : 0);
  if (_d._hasBytes) {
    st.s->StreamString(_d._repository.c_str());
    st.s->StreamVariableByteArray(_d._bytes.data(), static_cast<unsigned int>(_d._bytes.size()));
  }
  st.s->StreamString(Utf8(_d._taskType).c_str());
  // Reduced to 0 or 1 because the reader accepts only 1 as true; a prefetch value of 2 therefore
  // arrives as 1.
  st.s->StreamInt(_d._prefetch ? 1 : 0);
  st.s->StreamString(_d._cookieUrl.c_str());
  st.s->StreamString(_d._cookieContent.c_str());
  st.s->EndStream(oBuffer, oLength);
  return S_OK;
}

HRESULT KOSQvxPowerIOMPConnectMsg::UnstreamData(void* iBuffer, unsigned int iLength)
{
  Streamer st(this);
  if (!st.s) return st.hr;
  st.s->BeginUnstream(iBuffer, iLength);
  // Everything is read into a local copy that replaces _d only after the last read and EndUnstream
  // have succeeded. A damaged buffer thus leaves the message as it was.
  Data read;
  HRESULT hr = UnstreamTransaction(st.s);
  int hasBytes = 0;
  if (SUCCEEDED(hr)) hr = st.s->UnstreamInt(&hasBytes);
  if (SUCCEEDED(hr) && hasBytes != 0) {
    hr = _ReadString(st.s, read._repository);
    unsigned int length = 0;
    if (SUCCEEDED(hr)) hr = st.s->UnstreamVariableArrayLength(&length);  // checked against the bytes left
    if (SUCCEEDED(hr)) {
      read._bytes.resize(length);
      hr = st.s->UnstreamFixedByteArray(read._bytes.data(), length);
    }
    // True only when the whole array was read. An array of length 0 also counts as present.
    read._hasBytes = SUCCEEDED(hr);
    read._length = static_cast<int>(length);
  } else {
    read._length = 0;
  }
  if (SUCCEEDED(hr)) hr = _ReadString(st.s, read._taskType);
  int prefetch = 0;
  if (SUCCEEDED(hr)) hr = st.s->UnstreamInt(&prefetch);
  read._prefetch = prefetch == 1;
  if (SUCCEEDED(hr)) hr = _ReadString(st.s, read._cookieUrl);
  if (SUCCEEDED(hr)) hr = _ReadString(st.s, read._cookieContent);
  // Called even after a failed read, so that BeginUnstream is matched. The earlier error is still
  // the one returned.
  const HRESULT end = st.s->EndUnstream();
  if (FAILED(hr)) return hr;
  if (SUCCEEDED(end)) _d = std::move(read);
  return end;
}

HRESULT KOSQvxPowerIOMPConnectMsg::FreeStreamData(void*, unsigned int) { return Free(this); }

HRESULT KOSQvxPowerIOMPConnectMsg::SetMessageHeader()
{
  return _Specify("KOSQvxPowerIOMPConnectMsg", true);
}

HRESULT KOSQvxPowerIOMPConnectMsg::GetTaskType(KOSUnicodeString& oType)
{
  oType = _d._taskType;
  return S_OK;
}

HRESULT KOSQvxPowerIOMPConnectMsg::SetTaskType(KOSUnicodeString iType)
{
  _d._taskType = std::move(iType);
  return S_OK;
}

HRESULT KOSQvxPowerIOMPConnectMsg::GetBuf(const char** oRepositoryName, const char** oBuf, int& oLen)
{
  KOS_NULL_CHECK(oBuf);
  // Without bytes the length is -1, the caller's buffer pointer is left untouched and the stored
  // repository name is cleared. Length 0 means something else: bytes are present but empty.
  if (!_d._hasBytes) {
    _d._repository.clear();
    oLen = -1;
    return S_OK;
  }
  // The repository pointer is optional, the buffer pointer is not. Both results point into the
  // message and hold until its data is changed or it is destroyed.
  if (oRepositoryName) *oRepositoryName = _d._repository.c_str();
  *oBuf = _d._bytes.data();
  oLen = static_cast<int>(_d._bytes.size());
  return S_OK;
}

HRESULT KOSQvxPowerIOMPConnectMsg::SetBuf(const char* iRepositoryName, const char* iBuf, int iLen)
{
  KOS_NULL_CHECK(iRepositoryName);
  _d._repository = iRepositoryName;
  // A null buffer or a negative length means no bytes. A valid buffer with length 0 is kept as an
  // empty array, for which GetBuf gives 0 and not -1.
  _d._hasBytes = iBuf != nullptr && iLen >= 0;
  if (_d._hasBytes) _d._bytes.assign(iBuf, iBuf + iLen);
  else _d._bytes.clear();
  _d._length = _d._hasBytes ? iLen : -1;
  return S_OK;
}

HRESULT KOSQvxPowerIOMPConnectMsg::SetPrefetchConnection(unsigned char iPrefetch)
{
  _d._prefetch = iPrefetch;
  return S_OK;
}

HRESULT KOSQvxPowerIOMPConnectMsg::GetPrefetchConnection(unsigned char& oPrefetch)
{
  oPrefetch = _d._prefetch;
  return S_OK;
}

HRESULT KOSQvxPowerIOMPConnectMsg::GetCookieInfo(const char** oCookieUrl, const char** oCookieContent)
{
  // The strings returned belong to the message; a later SetCookieInfo or UnstreamData can make the
  // pointers invalid.
  KOS_NULL_CHECK(oCookieUrl);
  KOS_NULL_CHECK(oCookieContent);
  *oCookieUrl = _d._cookieUrl.c_str();
  *oCookieContent = _d._cookieContent.c_str();
  return S_OK;
}

HRESULT KOSQvxPowerIOMPConnectMsg::SetCookieInfo(const char* iCookieUrl, const char* iCookieContent)
{
  KOS_NULL_CHECK(iCookieUrl);
  KOS_NULL_CHECK(iCookieContent);
  _d._cookieUrl = iCookieUrl;
  _d._cookieContent = iCookieContent;
  return S_OK;
}

// ------------------------------------------------------------- list of URLs

HRESULT KOSQvxPowerIOMPListUrlsMsg::QueryInterface(const KOSIID& iIID, void** oInterface)
{
  if (Answer(iIID, IID_KOSIQvxPowerIOMPListUrlsMsg, static_cast<KOSIQvxPowerIOMPListUrlsMsg*>(this), oInterface))
    return S_OK;
  return KOSQvxPowerIOMPTransactionMsg::QueryInterface(iIID, oInterface);
}

HRESULT KOSQvxPowerIOMPListUrlsMsg::StreamData(void** oBuffer, unsigned int* oLength)
{
  Streamer st(this);
  if (!st.s) return st.hr;
  st.s->BeginStream();
  StreamTransaction(st.s);
  st.s->StreamInt(_d._onlyCheckOut);
  st.s->StreamString(Utf8(_d._cachePath).c_str());
  // SetUrls keeps the three numbers equal, but a message read from a cut stream may not. With a
  // count of 5, 3 sources and 2 targets, 2 pairs are written, so no element is read past the end
  // of a list.
  const int n = std::min({_d._pairCount, _d._sources.Size(), _d._targets.Size()});
  st.s->StreamInt(n);
  // The URL arrays are indexed from 1, while the name and value lists below start at 0.
  for (int i = 1; i <= n; ++i)
    for (const KOSVVSUrl* url : {&_d._sources[i], &_d._targets[i]}) {
      // Four strings for the source, then four for the target: two pairs make 16 strings. The
      // reader relies on this order.
      st.s->StreamString(url->GetProtocol().c_str());
      st.s->StreamString(url->GetKey().c_str());
      st.s->StreamString(Utf8(url->GetPath()).c_str());
      st.s->StreamString(Utf8(url->GetSearchPart()).c_str());
    }
  const int m = std::min(_d._names.Size(), _d._values.Size());
  st.s->StreamInt(m);
  for (int i = 0; i < m; ++i) {
    st.s->StreamString(Utf8(_d._names[i]).c_str());
    st.s->StreamString(Utf8(_d._values[i]).c_str());
  }
  st.s->EndStream(oBuffer, oLength);
  return S_OK;
}

HRESULT KOSQvxPowerIOMPListUrlsMsg::UnstreamData(void* iBuffer, unsigned int iLength)
{
  Streamer st(this);
  if (!st.s) return st.hr;
  st.s->BeginUnstream(iBuffer, iLength);
  // Unlike the connection message, this one reads straight into _d and appends to its lists, so it
  // has to start from an empty message.
  UnstreamTransaction(st.s);
  int flag = 0;
  st.s->UnstreamInt(&flag);
  _d._onlyCheckOut = static_cast<unsigned char>(flag);
  unsigned int size = 0;
  if (SUCCEEDED(st.s->UnstreamNeededStringLength(&size)) && size != 0) _ReadString(st.s, _d._cachePath);
  int n = 0;
  st.s->UnstreamInt(&n);
  _d._pairCount = n;
  // A count from the wire runs only as long as reads succeed: a failed read
  // fails all later ones, so the loop stops there.
  bool ok = true;
  for (int i = 0; i < n && ok; ++i) {
    for (KOSPlxArray<KOSVVSUrl>* urls : {&_d._sources, &_d._targets}) {
      std::string parts[4];
      for (std::string& part : parts) {
        if (FAILED(st.s->UnstreamNeededStringLength(&size))) {
          ok = false;
          break;
        }
        // The parts are protocol, key, path and search part, in the order written. A part of
        // length 0 stays an empty string.
        if (size != 0) _ReadString(st.s, part);
      }
      // Leaves the pair with ok false, which also ends the outer loop. If the target is the one
      // that failed, its source has already been appended, and the sources are then one longer
      // than the targets.
      if (!ok) break;
      urls->Append(KOSVVSUrl(KOSPlxKeyString(parts[0].c_str()), KOSPlxKeyString(parts[1].c_str()),
                             KOSUnicodeString(parts[2].c_str()), KOSUnicodeString(parts[3].c_str())));
    }
  }
  int m = 0;
  // After a broken pair m stays 0, so no parameters are read from a wrong position.
  if (ok) st.s->UnstreamInt(&m);
  for (int i = 0; i < m; ++i) {
    KOSUnicodeString name, value;
    // Name and value are appended only when both were read, which keeps the two lists the same
    // length.
    if (FAILED(_ReadString(st.s, name)) || FAILED(_ReadString(st.s, value))) break;
    _d._names.Append(name);
    _d._values.Append(value);
  }
  return st.s->EndUnstream();
}

HRESULT KOSQvxPowerIOMPListUrlsMsg::FreeStreamData(void*, unsigned int) { return Free(this); }

HRESULT KOSQvxPowerIOMPListUrlsMsg::SetMessageHeader()
{
  return _Specify("KOSQvxPowerIOMPListUrlsMsg", true);
}

HRESULT KOSQvxPowerIOMPListUrlsMsg::SetUrls(const KOSVVSUrl& iSource, const KOSVVSUrl& iTarget)
{
  // Source and target go to the same position in their arrays; that position is the only link
  // between them, so they must be added together.
  _d._sources.Append(Normalised(iSource));
  _d._targets.Append(Normalised(iTarget));
  ++_d._pairCount;
  return S_OK;
}

HRESULT KOSQvxPowerIOMPListUrlsMsg::GetListOfUrls(KOSPlxArray<KOSVVSUrl>& oSources, KOSPlxArray<KOSVVSUrl>& oTargets)
{
  oSources = _d._sources;
  oTargets = _d._targets;
  return S_OK;
}

HRESULT KOSQvxPowerIOMPListUrlsMsg::PushVVSTransactionParam(KOSUnicodeString& iName, KOSUnicodeString& iValue)
{
  // As with the URLs, a name belongs to the value at the same position.
  _d._names.Append(iName);
  _d._values.Append(iValue);
  return S_OK;
}

HRESULT KOSQvxPowerIOMPListUrlsMsg::GetListVVSTransactionParam(KOSListValKOSUnicodeString& oNames,
                                                               KOSListValKOSUnicodeString& oValues)
{
  oNames = _d._names;
  oValues = _d._values;
  return S_OK;
}

HRESULT KOSQvxPowerIOMPListUrlsMsg::SetCachePath(KOSUnicodeString& iPath)
{
  _d._cachePath = iPath;
  return S_OK;
}

HRESULT KOSQvxPowerIOMPListUrlsMsg::GetCachePath(KOSUnicodeString& oPath)
{
  oPath = _d._cachePath;
  return S_OK;
}

HRESULT KOSQvxPowerIOMPListUrlsMsg::SetIsOnlyCheckOut(unsigned char iFlag)
{
  _d._onlyCheckOut = iFlag;
  return S_OK;
}

HRESULT KOSQvxPowerIOMPListUrlsMsg::GetIsOnlyCheckOut(unsigned char& oFlag)
{
  oFlag = _d._onlyCheckOut;
  return S_OK;
}

// ---------------------------------------------------------------- PLM query

HRESULT KOSQvxPowerIOMPPLMQLTransactionMsg::QueryInterface(const KOSIID& iIID, void** oInterface)
{
  if (Answer(iIID, IID_KOSIQvxPowerIOMPPLMQLTransactionMsg, static_cast<KOSIQvxPowerIOMPPLMQLTransactionMsg*>(this),
             oInterface))
    return S_OK;
  return KOSQvxPowerIOMPTransactionMsg::QueryInterface(iIID, oInterface);
}

HRESULT KOSQvxPowerIOMPPLMQLTransactionMsg::StreamData(void** oBuffer, unsigned int* oLength)
{
  Streamer st(this);
  if (!st.s) return st.hr;
  st.s->BeginStream();
  StreamTransaction(st.s);
  st.s->StreamString(Utf8(_d._filter).c_str());
  // Sent as 0 or 1, and the reader sets the type only for 1. A query type of 2 is therefore read
  // back as 1.
  st.s->StreamInt(_d._queryType ? 1 : 0);
  st.s->EndStream(oBuffer, oLength);
  return S_OK;
}

HRESULT KOSQvxPowerIOMPPLMQLTransactionMsg::UnstreamData(void* iBuffer, unsigned int iLength)
{
  Streamer st(this);
  if (!st.s) return st.hr;
  st.s->BeginUnstream(iBuffer, iLength);
  UnstreamTransaction(st.s);
  _ReadString(st.s, _d._filter);
  int type = 0;
  st.s->UnstreamInt(&type);
  _d._queryType = type == 1;
  return st.s->EndUnstream();
}

HRESULT KOSQvxPowerIOMPPLMQLTransactionMsg::FreeStreamData(void*, unsigned int) { return Free(this); }

HRESULT KOSQvxPowerIOMPPLMQLTransactionMsg::SetMessageHeader()
{
  return _Specify("KOSQvxPowerIOMPPLMQLTransactionMsg", true);
}

HRESULT KOSQvxPowerIOMPPLMQLTransactionMsg::SetXMLFilter(KOSUnicodeString& iFilter)
{
  _d._filter = iFilter;
  return S_OK;
}

HRESULT KOSQvxPowerIOMPPLMQLTransactionMsg::GetXMLFilter(KOSUnicodeString& oFilter)
{
  oFilter = _d._filter;
  return S_OK;
}

HRESULT KOSQvxPowerIOMPPLMQLTransactionMsg::SetQueryType(unsigned char iType)
{
  _d._queryType = iType;
  return S_OK;
}

HRESULT KOSQvxPowerIOMPPLMQLTransactionMsg::GetQueryType(unsigned char& oType)
{
  oType = _d._queryType;
  return S_OK;
}

// -------------------------------------------------------------- generic task

KOSQvxPowerIOMPGenericTransactionMsg::KOSQvxPowerIOMPGenericTransactionMsg(KOSIPLMTaskMP* iTask) : _task(iTask)
{
  KOS_NULL_CHECK(iTask);
  // The message keeps its own reference for as long as it holds the task; the destructor gives it
  // back.
  _task->AddRef();
}

KOSQvxPowerIOMPGenericTransactionMsg::KOSQvxPowerIOMPGenericTransactionMsg(
    const KOSQvxPowerIOMPGenericTransactionMsg& iOther)
    : KOSBaseUnknown(),
      KOSIQvxPowerIOMPTransactionMsg(),
      KOSQvxPowerIOMPTransactionMsg(iOther),
      KOSIStreamMsg(),
      KOSIQvxPowerIOMPGenericTransactionMsg(),
      _task(iOther._task)
{
  // The copy shares the task object instead of cloning it, so running either message runs the same
  // task.
  if (_task) _task->AddRef();
}

KOSQvxPowerIOMPGenericTransactionMsg::~KOSQvxPowerIOMPGenericTransactionMsg()
{
  if (_task) _task->Release();
}

HRESULT KOSQvxPowerIOMPGenericTransactionMsg::QueryInterface(const KOSIID& iIID, void** oInterface)
{
  if (Answer(iIID, IID_KOSIQvxPowerIOMPGenericTransactionMsg,
             static_cast<KOSIQvxPowerIOMPGenericTransactionMsg*>(this), oInterface))
    return S_OK;
  return KOSQvxPowerIOMPTransactionMsg::QueryInterface(iIID, oInterface);
}

HRESULT KOSQvxPowerIOMPGenericTransactionMsg::StreamData(void** oBuffer, unsigned int* oLength)
{
  if (!_task) return E_UNEXPECTED;
  Streamer st(this);
  if (!st.s) return st.hr;
  KOSIPlxBinaryStream* memory = nullptr;
  // The task is first written to memory, which gives its length and lets a failure return before
  // BeginStream is called.
  HRESULT hr = KOSWPlxBinaryStream::CreateMemoryStream(nullptr, -1, memory);
  if (FAILED(hr)) return hr;
  // The holder keeps the memory stream until the method returns; bytes points into that stream's
  // buffer and is still needed for the write below.
  KOSWPlxBinaryStream holder(memory);
  hr = _task->Stream(memory);
  if (FAILED(hr)) return hr;
  const void* bytes = nullptr;
  std::int64_t length = 0;
  hr = KOSWPlxBinaryStream::GetMemoryStreamBuffer(memory, bytes, length);
  if (FAILED(hr)) return hr;
  // The length travels as an unsigned int. 4294967295 still fits, while 4294967296 would become 0
  // in the cast.
  if (length > 0xFFFFFFFFll) return E_OUTOFMEMORY;
  const char* name = _task->GetTaskClassName();
  st.s->BeginStream();
  StreamTransaction(st.s);
  // A task without a class name is sent with an empty one, which the reader refuses with E_FAIL.
  st.s->StreamString(name ? name : "");
  st.s->StreamVariableByteArray(bytes, static_cast<unsigned int>(length));
  st.s->EndStream(oBuffer, oLength);
  return S_OK;
}

HRESULT KOSQvxPowerIOMPGenericTransactionMsg::UnstreamData(void* iBuffer, unsigned int iLength)
{
  Streamer st(this);
  if (!st.s) return st.hr;
  st.s->BeginUnstream(iBuffer, iLength);
  UnstreamTransaction(st.s);
  std::string name;
  HRESULT hr = _ReadString(st.s, name);
  // Only a class registered as a task is made.
  void* made = nullptr;
  if (SUCCEEDED(hr)) hr = name.empty() ? E_FAIL : KOSInstantiateComponent(name.c_str(), IID_KOSIPLMTaskMP, &made);
  unsigned int length = 0;
  std::vector<char> bytes;
  if (SUCCEEDED(hr)) hr = st.s->UnstreamVariableArrayLength(&length);
  if (SUCCEEDED(hr)) {
    bytes.resize(length);
    hr = st.s->UnstreamFixedByteArray(bytes.data(), length);
  }
  const HRESULT end = st.s->EndUnstream();
  // The result of EndUnstream counts only if no earlier step failed, so the first error is the one
  // returned.
  if (SUCCEEDED(hr)) hr = end;
  auto* task = static_cast<KOSIPLMTaskMP*>(made);
  if (SUCCEEDED(hr)) {
    KOSIPlxBinaryStream* memory = nullptr;
    // An empty array is passed as null and -1, the same arguments StreamData uses to create a new
    // memory stream.
    hr = KOSWPlxBinaryStream::CreateMemoryStream(bytes.empty() ? nullptr : bytes.data(),
                                                 bytes.empty() ? -1 : static_cast<std::int64_t>(bytes.size()), memory);
    if (SUCCEEDED(hr)) {
      hr = task->Unstream(memory);
      memory->Release();
    }
  }
  if (FAILED(hr)) {
    // The new task is dropped and the message keeps the one it had.
    if (task) task->Release();
    return hr;
  }
  // The old task is released only now that the new one has been read in full. The reference from
  // KOSInstantiateComponent passes to the message, so no AddRef is needed.
  if (_task) _task->Release();
  _task = task;
  return S_OK;
}

HRESULT KOSQvxPowerIOMPGenericTransactionMsg::FreeStreamData(void*, unsigned int)
{
  Streamer st(this);
  if (!st.s) return E_FAIL;
  return st.s->FreeStreamedData();
}

HRESULT KOSQvxPowerIOMPGenericTransactionMsg::SetMessageHeader()
{
  return _Specify("KOSQvxPowerIOMPGenericTransactionMsg", true);
}

HRESULT KOSQvxPowerIOMPGenericTransactionMsg::Run(KOSIPLMCompRecordReadSet*& oResult)
{
  // A task must be there, from the constructor or from a successful UnstreamData, before Run is
  // called.
  KOS_NULL_CHECK(_task);
  return _task->Run(oResult);
}
