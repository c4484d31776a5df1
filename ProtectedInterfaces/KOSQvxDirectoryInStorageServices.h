#pragma once

#include "KOSHResult.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

class KOSHashDico;
class KOSStorage;
class KOSStream;

// Copies a directory tree into a structured storage and back: a directory
// is a sub-storage of the same name, a file a stream of the same name with
// the file's bytes. Bytes move 1,024 at a time through lock-bytes objects,
// so a file that the session holds locked is read through the lock-bytes
// that holds it. Symbolic links (and other entries that are neither
// directories nor regular files) are not copied and never followed. Names
// read from a storage become paths only when they are one plain component.
// Failures are reported through the assertion reporter and returned. Any
// thread; a storage tree is used by one thread at a time.
class KOSQVX_EXPORT KOSQvxDirectoryInStorageServices {
 public:
  static constexpr unsigned kBlockSize = 1024;

  // Destroys every element of iStorage. S_OK, also when it was empty; the
  // first failure to destroy one (the others are still destroyed);
  // E_UNEXPECTED without a storage.
  static HRESULT CleanStorage(KOSStorage* iStorage);

  // Copies the directory or file iPath into iStorage as the sub-storage or
  // stream named by its last component. A file whose full path is a key of
  // iLockedFiles (may be null) is read through the open KOSILockBytes2 that
  // the dictionary holds for it, which is neither reopened nor closed. When
  // one file cannot be read or written whole, the others are still copied
  // and the first such failure is returned; E_INVALIDARG without a storage;
  // E_FAIL when iPath cannot be described or is a link.
  static HRESULT ReplicateDirectoryToStorage(const KOSUnicodeString& iPath, KOSStorage* iStorage,
                                             KOSHashDico* iLockedFiles);

  // Creates the directory iDirectory (its parent must exist; an existing
  // real directory is accepted) and copies into it what iStorage holds. An
  // element whose name is not one plain component is refused (E_INVALIDARG)
  // and nothing is written for it; other failures to open or create stop the
  // copy and are returned; a file that cannot be written whole does not stop
  // it, and the first such failure is returned. E_INVALIDARG without a
  // storage.
  static HRESULT ReplicateStorageToDirectory(KOSStorage* iStorage, const KOSUnicodeString& iDirectory);

  // Copies the bytes of iStream into the file iPath (created 0600 when
  // missing, never through a link; it ends at the copied length). S_OK, or
  // the first failure; E_INVALIDARG without a stream.
  static HRESULT ReplicateStreamToFile(KOSStream* iStream, const KOSUnicodeString& iPath);

  // Whether iName can be the name of a file or directory: not empty, not "."
  // or "..", without "/" or a zero character.
  static bool IsPlainName(const KOSUnicodeString& iName);

  KOSQvxDirectoryInStorageServices() = delete;
};
