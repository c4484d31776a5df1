/*
 * Stores and reads offline values in the session coordinator's store, under item names made of a
 * registered name plus a caller's name. GetOfflineDataKey registers a name and gives its key; the
 * other calls take that key, which ItemName turns back into the name. Values travel as streams
 * through Transfer, with SetEncoded and GetDecoded converting buffers and binaries by way of a
 * memory stream. Two mutexes guard the registry and the store. Transfer takes the registry's while
 * holding the store's, so no code may take them the other way round.
 */
#include "KOSQvxOfflineDataAccess.h"

#include <ctime>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "KOSEnv.h"
#include "KOSIPlxBinaryStream.h"
#include "KOSQvxAsserts.h"
#include "KOSQvxSessionHolders.h"
#include "KOSWPlxBinaryStream.h"

namespace {

// The value of "UQT_LOG_NAME" that the test harness sets; a setting, so that
// the harness can change it.
const std::string& HarnessLogName()
{
  // Evaluated at the first call and kept: a later change of the variable has no effect. An unset
  // or empty variable leaves the built-in value.
  static const std::string value = [] {
    const char* set = KOSGetEnv("QVX_OFFLINE_TEST_LOG_NAME");
    return std::string(set && *set ? set : "KhygVxvgabuQnkfHajvpx_KOY4");
  }();
  return value;
}

bool IsAdmitted(const KOSUnicodeString& iName)
{
  // These four names must match in full. Other names pass only if they start with "TestData" while
  // UQT_LOG_NAME equals the harness value, so "TestData1" is refused without that setting.
  for (const char* name : {"AuthenticationData", "UserInfoData", "MyAppsInfos", "MyAppsResouce"})
    if (iName == KOSUnicodeString(name)) return true;
  const char* logName = plx_env().UQT_LOG_NAME;
  return logName && HarnessLogName() == logName && iName.StartsWith(KOSUnicodeString("TestData"));
}

// The process-wide key registry, never emptied. Any thread: every access
// takes the registry's mutex.
class KeyRegistry {
 public:
  static KeyRegistry& Get()
  {
    static KeyRegistry* registry = new KeyRegistry;  // never destroyed: callers may come late
    return *registry;
  }

  // Gives a new key, or 0 when the name is refused. A name already registered is refused as well:
  // its key goes to the first caller alone and cannot be asked for again.
  unsigned int Register(const KOSUnicodeString& iName)
  {
    std::lock_guard lock(_mutex);
    for (const auto& [key, name] : _entries)
      if (name == iName) return 0;
    if (!IsAdmitted(iName)) return 0;
    // Seeded once from the time, then one more at each registration. A
    // generator of our own, so the C library's shared one is left alone.
    if (_entries.empty()) _seed = static_cast<std::uint32_t>(std::time(nullptr));
    _generator.seed(++_seed);
    unsigned int key;
    // The remainder is 0 to 4294967293, so keys run from 1 to 4294967294 and 0 stays free to mean
    // no key. A key already in use is drawn again.
    do key = static_cast<unsigned int>(_generator() % 4294967294u) + 1;
    while (_Find(key));
    _entries.emplace_back(key, iName);
    return key;
  }

  bool NameOf(unsigned int iKey, KOSUnicodeString& oName)
  {
    std::lock_guard lock(_mutex);
    const KOSUnicodeString* name = iKey != 0 ? _Find(iKey) : nullptr;
    // The name is copied under the lock, as _Find points into a vector whose entries a later
    // registration may move. For an unknown key oName is emptied.
    oName = name ? *name : KOSUnicodeString();
    return name != nullptr;
  }

 private:
  // The caller must hold _mutex; no lock is taken here, since one thread cannot lock a std::mutex
  // twice.
  const KOSUnicodeString* _Find(unsigned int iKey) const
  {
    for (const auto& [key, name] : _entries)
      if (key == iKey) return &name;
    return nullptr;
  }

  std::mutex _mutex;
  std::vector<std::pair<unsigned int, KOSUnicodeString>> _entries;  // guarded by _mutex
  std::uint32_t _seed = 0;                                          // guarded by _mutex
  std::mt19937 _generator;                                          // guarded by _mutex
};

// Serialises every get, set and has on the manager's store.
std::mutex& StoreMutex()
{
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

void Report(int iLine, const char* iText) { __QvxAssertionFailed(__FILE__, iLine, KOSUnicodeString(iText)); }

// The store's item name of (iKey, iName); false for an unknown key.
bool ItemName(unsigned int iKey, const KOSUnicodeString& iName, KOSUnicodeString& oItem)
{
  // NameOf writes the registered name into oItem, and iName is added with nothing between: the key
  // of "UserInfoData" with "A" gives "UserInfoDataA".
  if (!KeyRegistry::Get().NameOf(iKey, oItem)) return false;
  oItem += iName;
  return true;
}

enum class Direction { Set, Get };

// Moves one value between iStream and the store, starting at position 0. The checks run in order:
// an unknown key gives E_INVALIDARG without a report, then a missing stream, a failed rewind and a
// missing store are reported. The lock is held throughout, so two transfers never overlap.
HRESULT Transfer(Direction iDirection, unsigned int iKey, const KOSUnicodeString& iName,
                 KOSIPlxBinaryStream* iStream)
{
  std::lock_guard lock(StoreMutex());
  KOSUnicodeString item;
  if (!ItemName(iKey, iName, item)) return E_INVALIDARG;
  if (!iStream) {
    Report(__LINE__, "KOSQvxOfflineDataAccess: no stream");
    return E_UNEXPECTED;
  }
  HRESULT hr = iStream->SetPosition(0);
  if (FAILED(hr)) {
    Report(__LINE__, "KOSQvxOfflineDataAccess: the stream cannot be positioned");
    return hr;
  }
  KOSIQvxOfflineDataAccess* store = QvxSessionCoordinatorInstance::GetOfflineDataAccess();
  if (!store) {
    Report(__LINE__, "KOSQvxOfflineDataAccess: no offline data store");
    return E_UNEXPECTED;
  }
  if (iDirection == Direction::Set) return store->Set(item, iStream);
  hr = store->Get(item, iStream);
  // Rewound even when Get failed, so that GetDecoded and other callers read from the start; a
  // failed rewind takes the place of the store's answer.
  const HRESULT rewound = iStream->SetPosition(0);
  if (FAILED(rewound)) {
    Report(__LINE__, "KOSQvxOfflineDataAccess: the stream cannot be positioned");
    return rewound;
  }
  return hr;
}

// A new, empty memory stream held by oHolder.
HRESULT NewMemoryStream(KOSWPlxBinaryStream& oHolder)
{
  KOSIPlxBinaryStream* stream = nullptr;
  const HRESULT hr = KOSWPlxBinaryStream::CreateMemoryStream(nullptr, -1, stream);
  if (SUCCEEDED(hr)) oHolder.Reset(stream);
  return hr;
}

// Stores what iEncode writes into a memory stream.
template <class Encode>
HRESULT SetEncoded(unsigned int iKey, const KOSUnicodeString& iName, Encode iEncode)
{
  // Encoding happens before Transfer locks the store, and Transfer rewinds the stream after
  // iEncode has moved it.
  KOSWPlxBinaryStream holder;
  HRESULT hr = NewMemoryStream(holder);
  if (SUCCEEDED(hr)) hr = iEncode(holder);
  if (FAILED(hr)) {
    Report(__LINE__, "KOSQvxOfflineDataAccess: the value cannot be written");
    return hr;
  }
  return Transfer(Direction::Set, iKey, iName, holder.Get());
}

// Reads the item into a memory stream and has iDecode read it: the store's
// answer when it is not S_OK.
template <class Decode>
HRESULT GetDecoded(unsigned int iKey, const KOSUnicodeString& iName, Decode iDecode)
{
  KOSWPlxBinaryStream holder;
  HRESULT hr = NewMemoryStream(holder);
  if (FAILED(hr)) return hr;
  hr = Transfer(Direction::Get, iKey, iName, holder.Get());
  // S_FALSE returns here too, so iDecode runs only after the store has answered S_OK.
  if (hr != S_OK) return hr;
  hr = iDecode(holder);
  if (FAILED(hr)) Report(__LINE__, "KOSQvxOfflineDataAccess: the stored value cannot be read");
  return hr;
}

// Used by the overloads that take no name, whose item is then the registered name alone.
const KOSUnicodeString& NoName()
{
  static const KOSUnicodeString* name = new KOSUnicodeString;
  return *name;
}

}  // namespace

unsigned int KOSQvxOfflineDataAccess::GetOfflineDataKey(const KOSUnicodeString& iName)
{
  return KeyRegistry::Get().Register(iName);
}

bool KOSQvxOfflineDataAccess::GetRegisteredName(unsigned int iKey, KOSUnicodeString& oName)
{
  return KeyRegistry::Get().NameOf(iKey, oName);
}

HRESULT KOSQvxOfflineDataAccess::SetOfflineData(unsigned int iKey, const KOSUnicodeString& iName,
                                                KOSIPlxBinaryStream* iStream)
{
  return Transfer(Direction::Set, iKey, iName, iStream);
}

HRESULT KOSQvxOfflineDataAccess::SetOfflineData(unsigned int iKey, KOSIPlxBinaryStream* iStream)
{
  return SetOfflineData(iKey, NoName(), iStream);
}

HRESULT KOSQvxOfflineDataAccess::GetOfflineData(unsigned int iKey, const KOSUnicodeString& iName,
                                                KOSIPlxBinaryStream* iStream)
{
  return Transfer(Direction::Get, iKey, iName, iStream);
}

HRESULT KOSQvxOfflineDataAccess::GetOfflineData(unsigned int iKey, KOSIPlxBinaryStream* iStream)
{
  return GetOfflineData(iKey, NoName(), iStream);
}

HRESULT KOSQvxOfflineDataAccess::SetOfflineData(unsigned int iKey, const KOSUnicodeString& iName, const void* iBuffer,
                                                unsigned int iSize)
{
  // The size goes ahead of the bytes; the buffer form of GetOfflineData reads it back to know how
  // much to allocate.
  return SetEncoded(iKey, iName, [&](KOSWPlxBinaryStream& ioStream) {
    ioStream.WriteSize(iSize);
    return ioStream.WriteBytes(iBuffer, iSize);
  });
}

HRESULT KOSQvxOfflineDataAccess::SetOfflineData(unsigned int iKey, const void* iBuffer, unsigned int iSize)
{
  return SetOfflineData(iKey, NoName(), iBuffer, iSize);
}

HRESULT KOSQvxOfflineDataAccess::GetOfflineData(unsigned int iKey, const KOSUnicodeString& iName,
                                                unsigned char*& oBuffer, unsigned int& oSize)
{
  // oBuffer and oSize are set only on success. The buffer comes from new[] and is the caller's to
  // delete[]; a stored size of 0 gives a null buffer with S_OK.
  return GetDecoded(iKey, iName, [&](KOSWPlxBinaryStream& ioStream) {
    std::uint32_t size = 0;
    std::int64_t total = 0, position = 0;
    HRESULT hr = ioStream.ReadSize(size);
    if (SUCCEEDED(hr)) hr = ioStream.Get()->GetSize(total);
    if (SUCCEEDED(hr)) hr = ioStream.Get()->GetPosition(position);
    if (FAILED(hr)) return hr;
    // The size is checked against what the item holds before allocating.
    if (static_cast<std::uint64_t>(total - position) < size) return E_FAIL;
    unsigned char* buffer = nullptr;
    if (size > 0) {
      buffer = new (std::nothrow) unsigned char[size];
      if (!buffer) return E_OUTOFMEMORY;
      hr = ioStream.ReadBytes(buffer, size);
      if (FAILED(hr)) {
        delete[] buffer;
        return hr;
      }
    }
    oBuffer = buffer;
    oSize = size;
    return S_OK;
  });
}

HRESULT KOSQvxOfflineDataAccess::GetOfflineData(unsigned int iKey, unsigned char*& oBuffer, unsigned int& oSize)
{
  return GetOfflineData(iKey, NoName(), oBuffer, oSize);
}

HRESULT KOSQvxOfflineDataAccess::SetOfflineData(unsigned int iKey, const KOSUnicodeString& iName,
                                                const KOSBinary& iValue)
{
  return SetEncoded(iKey, iName, [&](KOSWPlxBinaryStream& ioStream) { return ioStream.WriteBinary(iValue); });
}

HRESULT KOSQvxOfflineDataAccess::SetOfflineData(unsigned int iKey, const KOSBinary& iValue)
{
  return SetOfflineData(iKey, NoName(), iValue);
}

HRESULT KOSQvxOfflineDataAccess::GetOfflineData(unsigned int iKey, const KOSUnicodeString& iName, KOSBinary& oValue)
{
  return GetDecoded(iKey, iName, [&](KOSWPlxBinaryStream& ioStream) { return ioStream.ReadBinary(oValue); });
}

HRESULT KOSQvxOfflineDataAccess::GetOfflineData(unsigned int iKey, KOSBinary& oValue)
{
  return GetOfflineData(iKey, NoName(), oValue);
}

HRESULT KOSQvxOfflineDataAccess::HasOfflineData(unsigned int iKey, const KOSUnicodeString& iName)
{
  KOSUnicodeString item;
  // The key is looked up before the store is locked, so here the two locks are never held
  // together.
  if (!ItemName(iKey, iName, item)) return E_INVALIDARG;
  std::lock_guard lock(StoreMutex());
  KOSIQvxOfflineDataAccess* store = QvxSessionCoordinatorInstance::GetOfflineDataAccess();
  if (!store) {
    Report(__LINE__, "KOSQvxOfflineDataAccess: no offline data store");
    return E_UNEXPECTED;
  }
  return store->Has(item);
}

HRESULT KOSQvxOfflineDataAccess::HasOfflineData(unsigned int iKey) { return HasOfflineData(iKey, NoName()); }
