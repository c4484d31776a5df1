/*
 * Wraps structured storages and streams in reference-counted handlers that commit themselves when
 * destroyed. A root handler opens the file under one process-wide lock and keeps that lock until
 * its destructor. OpenStorage and OpenStream build child handlers that hold a reference on their
 * parent, so a parent outlives its children. Closing a stream or nested storage commits outward
 * through the parents to the root. A handler whose constructor failed stays usable but empty, and
 * its methods then assert and return an error, false or null.
 */
#include "KOSQvxStorageHandler.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "KOSMetaClass.h"
#include "KOSQvxAsserts.h"

KOS_DEFINE_CLASS(KOSQvxStorageHandler, KOSBaseUnknown, "KOSQvxStorageHandler", "Quorvex")
KOS_DEFINE_CLASS(KOSQvxStreamHandler, KOSBaseUnknown, "KOSQvxStreamHandler", "Quorvex")

namespace {

// The root lock. Not a plain mutex: a handler may be destroyed on another
// thread than the one that made it, and a thread that already holds the
// lock must fail rather than wait for itself.
class RootLock {
 public:
  // False at once when the calling thread holds the lock.
  bool Acquire()
  {
    std::unique_lock lock(_mutex);
    if (_held && _owner == std::this_thread::get_id()) return false;
    // The predicate is tested again after each wake-up, so a spurious wake or a faster thread
    // cannot let two owners in.
    _free.wait(lock, [this] { return !_held; });
    _held = true;
    _owner = std::this_thread::get_id();
    return true;
  }

  // The caller is not compared with _owner, which is what lets another thread destroy the handler.
  // Call it only after an Acquire that returned true.
  void Release()
  {
    {
      std::lock_guard lock(_mutex);
      _held = false;
      _owner = {};
    }
    // Notifying after the inner scope has unlocked _mutex spares the woken thread from blocking on
    // it at once.
    _free.notify_one();
  }

 private:
  std::mutex _mutex;
  std::condition_variable _free;
  bool _held = false;         // guarded by _mutex
  std::thread::id _owner;     // guarded by _mutex
};

RootLock& TheRootLock()
{
  static RootLock sLock;
  return sLock;
}

}  // namespace

// ---- KOSQvxStorageHandler

KOSQvxStorageHandler::KOSQvxStorageHandler(const KOSUnicodeString& iPath, unsigned long iMode, bool iCloseOnDestroy)
    : _closeOnDestroy(iCloseOnDestroy ? 1 : 0)
{
  KOSStorage* storage = nullptr;
  if (TheRootLock().Acquire()) {
    _holdsLock = 1;
    const int mode = static_cast<int>(iMode);
    const int options = (iMode & 0x1000) ? 1 : 0x800002;
    // A failed open is turned into a null pointer, so it shares the cleanup below with a refused
    // lock.
    if (FAILED(KOSStorage::OpenRootStg(iPath, mode, storage, options))) storage = nullptr;
  }
  if (!storage) {
    // Acquire may have been refused because this thread already has another root handler open.
    // Releasing without the test would free that handler's lock.
    if (_holdsLock) TheRootLock().Release();
    _holdsLock = 0;
    __QvxAssertionFailed(__FILE__, __LINE__, "Unable to open the given storage.");
    return;
  }
  _storage = std::make_shared<Shared>();
  _storage->storage = storage;
  _storage->closeOnDestroy = iCloseOnDestroy;
}

// Nested handlers never take the root lock; the parent reference keeps the root and its lock alive
// instead.
KOSQvxStorageHandler::KOSQvxStorageHandler(KOSQvxStorageHandler* iParent, KOSStorage* iStorage,
                                           bool iCloseOnDestroy)
    : _parent(iParent), _closeOnDestroy(iCloseOnDestroy ? 1 : 0)
{
  // Taken before the null check, because the destructor releases the parent even when iStorage is
  // null.
  if (_parent) _parent->AddRef();
  if (!iStorage) {
    __QvxAssertionFailed(__FILE__, __LINE__, "Invalid storage");
    return;
  }
  _storage = std::make_shared<Shared>();
  _storage->storage = iStorage;
  _storage->closeOnDestroy = iCloseOnDestroy;
}

KOSQvxStorageHandler::KOSQvxStorageHandler(const KOSQvxStorageHandler& iOther)
    : KOSBaseUnknown(), _parent(iOther._parent), _storage(iOther._storage), _closeOnDestroy(iOther._closeOnDestroy)
{
  if (_parent) _parent->AddRef();
}

KOSQvxStorageHandler& KOSQvxStorageHandler::operator=(const KOSQvxStorageHandler& iOther)
{
  if (this == &iOther) return *this;
  // The new parent is referenced before the old one is released: if both are the same object with
  // one reference left, the other order would destroy it.
  if (iOther._parent) iOther._parent->AddRef();
  if (_parent) _parent->Release();
  _parent = iOther._parent;
  _storage = iOther._storage;
  _closeOnDestroy = iOther._closeOnDestroy;
  // The root lock stays with whoever constructed it.
  return *this;
}

KOSQvxStorageHandler::~KOSQvxStorageHandler()
{
  if (KOSStorage* storage = GetStorage()) {
    // The parents are committed only if this level succeeded, so a failed nested commit is not
    // carried outward.
    if (SUCCEEDED(storage->Commit()) && _parent) _parent->Commit();
  }
  _storage.reset();  // the last copy closes the storage when asked to
  // Comes after the reset, so a storage closed by it is closed before another thread can open a
  // root.
  if (_holdsLock) TheRootLock().Release();
  if (_parent) _parent->Release();
}

HRESULT KOSQvxStorageHandler::Commit()
{
  HRESULT hr = S_OK;
  // Goes from this storage outward to the root and stops at the first failure. Levels already
  // committed stay committed.
  for (KOSQvxStorageHandler* at = this; at; at = at->_parent) {
    KOSStorage* storage = at->GetStorage();
    if (!storage) {
      __QvxAssertionFailed(__FILE__, __LINE__, "Empty storage.");
      return E_UNEXPECTED;
    }
    hr = storage->Commit();
    if (FAILED(hr)) return hr;
  }
  return hr;
}

bool KOSQvxStorageHandler::HasStream(const KOSUnicodeString& iName)
{
  KOSStorage* storage = GetStorage();
  if (!storage) {
    __QvxAssertionFailed(__FILE__, __LINE__, "Empty storage.");
    return false;
  }
  KOSUnicodeString name;
  int type = 0;
  // Only S_OK continues the scan, so the end of the elements and an enumeration error both give
  // false. A nested storage with the same name does not match.
  for (bool first = true; storage->EnumElements(first, name, type) == S_OK; first = false)
    if (type == KOSStgTypeStream && name == iName) return true;
  return false;
}

KOSQvxStorageHandler* KOSQvxStorageHandler::OpenStorage(const KOSUnicodeString& iName, unsigned long iMode,
                                                        bool iCloseOnDestroy)
{
  KOSStorage* storage = GetStorage();
  if (!storage) {
    __QvxAssertionFailed(__FILE__, __LINE__, "Empty storage.");
    return nullptr;
  }
  KOSStorage* child = nullptr;
  // A child that cannot be opened gives null without an assertion; only an empty handler asserts.
  if (FAILED(storage->OpenStorage(iName, static_cast<int>(iMode), child)) || !child) return nullptr;
  return new KOSQvxStorageHandler(this, child, iCloseOnDestroy);
}

KOSQvxStreamHandler* KOSQvxStorageHandler::OpenStream(const KOSUnicodeString& iName, unsigned long iMode)
{
  KOSStorage* storage = GetStorage();
  if (!storage) {
    __QvxAssertionFailed(__FILE__, __LINE__, "Empty storage.");
    return nullptr;
  }
  KOSStream* stream = nullptr;
  if (FAILED(storage->OpenStream(iName, static_cast<int>(iMode), stream)) || !stream) return nullptr;
  return new KOSQvxStreamHandler(this, stream);
}

// ---- KOSQvxStreamHandler

KOSQvxStreamHandler::KOSQvxStreamHandler(KOSQvxStorageHandler* iParent, KOSStream* iStream)
    : _parent(iParent), _stream(iStream)
{
  if (_parent) _parent->AddRef();
  if (!_stream) __QvxAssertionFailed(__FILE__, __LINE__, "Invalid stream");
}

KOSQvxStreamHandler::~KOSQvxStreamHandler()
{
  // The stream is closed before the commit, and the parent is released last because that may
  // destroy it.
  if (_stream) _stream->Close();
  if (_parent) {
    _parent->Commit();
    _parent->Release();
  }
}

HRESULT KOSQvxStreamHandler::Read(void* oBuffer, unsigned int iSize, unsigned int* oCount)
{
  if (!_stream) {
    __QvxAssertionFailed(__FILE__, __LINE__, "Invalid stream");
    return E_FAIL;
  }
  // Starts at zero so that *oCount is defined even if the call fails before setting it. oCount
  // itself may be null.
  std::uint32_t count = 0;
  const HRESULT hr = _stream->Read(oBuffer, iSize, &count);
  if (oCount) *oCount = count;
  return hr;
}

HRESULT KOSQvxStreamHandler::Write(const void* iBuffer, unsigned int iSize, unsigned int* oCount)
{
  if (!_stream) {
    __QvxAssertionFailed(__FILE__, __LINE__, "Invalid stream");
    return E_FAIL;
  }
  std::uint32_t count = 0;
  const HRESULT hr = _stream->Write(iBuffer, iSize, &count);
  if (oCount) *oCount = count;
  return hr;
}

HRESULT KOSQvxStreamHandler::Append(const void* iBuffer, unsigned int iSize, unsigned int* oCount)
{
  if (!_stream) {
    __QvxAssertionFailed(__FILE__, __LINE__, "Invalid stream");
    return E_FAIL;
  }
  KOSStreamStat stat;
  if (FAILED(_stream->Stat(stat))) {
    __QvxAssertionFailed(__FILE__, __LINE__, "Invalid stream");
    return E_FAIL;
  }
  // Sizes of 4 GiB and more are refused: 0xFFFFFFFF shifts to 0 and passes, 0x100000000 shifts to
  // 1 and fails. Only the size before the write is tested.
  if (stat.size >> 32) {
    __QvxAssertionFailed(__FILE__, __LINE__, "Your stream is too big !");
    return E_FAIL;
  }
  // Moves the stream's shared position, so a Read after Append continues from the end of the new
  // data.
  if (FAILED(_stream->Seek(static_cast<std::int64_t>(stat.size), 0, nullptr))) {
    __QvxAssertionFailed(__FILE__, __LINE__, "Impossible to navigate on the stream");
    return E_FAIL;
  }
  return Write(iBuffer, iSize, oCount);
}
