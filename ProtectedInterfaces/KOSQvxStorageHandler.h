#pragma once

#include <memory>

#include "KOSBaseUnknown.h"
#include "KOSComponentRegistry.h"
#include "KOSHResult.h"
#include "KOSQvxExport.h"
#include "KOSStorage.h"
#include "KOSUnicodeString.h"

class KOSQvxStreamHandler;

// A structured storage (KOSStorage.h) held for other libraries: a root
// handler opens a storage file, child handlers open sub-storages, and every
// handler commits its storage and those above it when it goes, so a write deep
// in the tree reaches the file once the root goes.
//
// Only one root handler exists at a time in the process: a second one on
// another thread waits until the first is destroyed; on the thread that holds
// a root, a second root fails at once (it has no storage). Child and stream
// handlers take no lock and are used on the thread that holds the root.
// Reference counted: the creator owns the first reference.
class KOSQVX_EXPORT KOSQvxStorageHandler : public KOSBaseUnknown {
  KOS_DECLARE_CLASS

 public:
  // Root: waits for the process-wide root lock and holds it for the
  // handler's life, then opens the file (option 1 when iMode has 0x1000, else
  // 0x800002: see docs/design.md, "Structured storages"). When no storage
  // results, the lock is released at once and "Unable to open the given
  // storage." reported; every operation then reports "Empty storage.".
  KOSQvxStorageHandler(const KOSUnicodeString& iPath, unsigned long iMode, bool iCloseOnDestroy);
  // Child: holds a reference on iParent (which may be null); a null iStorage
  // is reported ("Invalid storage"). The handler takes iStorage over.
  KOSQvxStorageHandler(KOSQvxStorageHandler* iParent, KOSStorage* iStorage, bool iCloseOnDestroy);
  // Copies share the storage (the last of them closes it when asked to) and
  // never own the root lock, which only the constructing handler releases.
  KOSQvxStorageHandler(const KOSQvxStorageHandler& iOther);
  KOSQvxStorageHandler& operator=(const KOSQvxStorageHandler& iOther);

  // Commits this storage, then each one above up to the root: the first
  // failure; E_UNEXPECTED ("Empty storage.") at a handler without storage.
  HRESULT Commit();
  // True when the storage holds a stream (not a storage) named iName.
  bool HasStream(const KOSUnicodeString& iName);
  // A new handler (one reference for the caller) on the child storage or
  // stream iName opened with iMode, or null.
  KOSQvxStorageHandler* OpenStorage(const KOSUnicodeString& iName, unsigned long iMode, bool iCloseOnDestroy);
  KOSQvxStreamHandler* OpenStream(const KOSUnicodeString& iName, unsigned long iMode);

  // The storage (no ownership), or null.
  KOSStorage* GetStorage() const { return _storage ? _storage->storage : nullptr; }
  bool HoldsProcessLock() const { return _holdsLock != 0; }

 protected:
  // Commits upward, closes the storage when asked (the last copy), releases
  // the root lock when held, drops the parent.
  ~KOSQvxStorageHandler() override;

 private:
  struct Shared {
    KOSStorage* storage = nullptr;
    bool closeOnDestroy = false;
    ~Shared()
    {
      if (storage && closeOnDestroy) storage->Close(0);
    }
  };

  KOSQvxStorageHandler* _parent = nullptr;  // one reference; null for a root
  std::shared_ptr<Shared> _storage;         // shared by copies
  unsigned char _closeOnDestroy = 0;
  unsigned char _holdsLock = 0;
};

// A stream of a storage handler. Reference counted; same thread as its root.
class KOSQVX_EXPORT KOSQvxStreamHandler : public KOSBaseUnknown {
  KOS_DECLARE_CLASS

 public:
  // Holds a reference on iParent and takes iStream over; a null iStream is
  // reported ("Invalid stream").
  KOSQvxStreamHandler(KOSQvxStorageHandler* iParent, KOSStream* iStream);
  KOSQvxStreamHandler(const KOSQvxStreamHandler&) = delete;
  KOSQvxStreamHandler& operator=(const KOSQvxStreamHandler&) = delete;

  // The stream's read and write at its position; oCount (may be null) gets
  // the count. E_FAIL ("Invalid stream") without a stream.
  HRESULT Read(void* oBuffer, unsigned int iSize, unsigned int* oCount);
  HRESULT Write(const void* iBuffer, unsigned int iSize, unsigned int* oCount);
  // Writes at the end. E_FAIL for a stream of 4 GiB or more ("Your stream
  // is too big !") or one whose size or end cannot be reached.
  HRESULT Append(const void* iBuffer, unsigned int iSize, unsigned int* oCount);

  KOSStream* GetStream() const { return _stream; }

 protected:
  // Closes the stream and commits every storage above it.
  ~KOSQvxStreamHandler() override;

 private:
  KOSQvxStorageHandler* _parent;  // one reference, or null
  KOSStream* _stream;             // owned, or null
};
