#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "KOSPlxSharable.h"
#include "KOSUnicodeString.h"

class KOSILockBytes2;

// A handle of one directory of the stream cache: a named sub-directory of
// the shared family (under the main root, used by several processes) or of
// the locked family (under the root this process holds). Reference counted,
// heap only; the caller of KOSQvxCachingDirectory::GetCacheDirectoryRef gets
// one reference. A transient handle removes its directory (or the removal
// path) when its last reference goes.
class KOSQvxCachingDirectoryRef : public KOSPlxSharable {
 public:
  KOSQvxCachingDirectoryRef(const KOSQvxCachingDirectoryRef& iOther);
  ~KOSQvxCachingDirectoryRef() override;

  KOSUnicodeString GetPath() const { return _path; }
  unsigned char IsMainCache() const { return _main; }
  unsigned char IsTransientCache() const { return _transient; }
  unsigned char IsSecondaryPersistentCache() const { return _secondaryPersistent; }
  // "SHARED_" or "LOCKED_" and the sub-directory name (the prefix alone for
  // a family's root).
  KOSUnicodeString GetKey() const { return _key; }

 protected:
  KOSQvxCachingDirectoryRef() = default;

 private:
  friend class KOSQvxCachingDirectory;

  KOSUnicodeString _path;
  KOSUnicodeString _removalPath;  // removed instead of _path when set
  bool _transient = false;
  bool _main = false;
  bool _secondaryPersistent = false;
  KOSUnicodeString _key;
  KOSQvxCachingDirectoryRef* _parent = nullptr;  // the family's root, one reference
};

// Where this process's stream cache lives, chosen once per process among the
// main root (forced, harness or "CacheLocalPath" joined with the cache
// suffix; never on a remote file system), a persistent fallback under
// "MPPersistentCache" and a transient one under "MPTransientCache" that is
// this process's own. A candidate is usable when its ".info" reads (written
// when missing) and its lock file "<candidate>.lock" is held exclusively;
// that lock is held for the life of the process, so two processes never use
// one locked root. An exit callback (priority 3) releases it all. Every
// static member may be called from any thread.
class KOSQvxCachingDirectory {
 public:
  // The handle of sub-directory iName (one plain component; empty: the
  // family's root) of the shared (iShared 1) or locked (0) family, made with
  // its directory tree on first use; one reference for the caller. Null when
  // there is no caching directory (it could not be set up, or it was
  // released at exit) or iName is no plain component.
  static KOSQvxCachingDirectoryRef* GetCacheDirectoryRef(const KOSUnicodeString& iName, unsigned char iShared);
  // That handle's path, or "".
  static KOSUnicodeString GetCacheDirectoryPath(const KOSUnicodeString& iName, unsigned char iShared);
  // The locked root's path, or "".
  static KOSUnicodeString GetLockedRootCachePath();
  // The path of the locked "Streams" handle when it was made already, or "";
  // it never makes that handle.
  static KOSUnicodeString GetStreamCachePath();

  // For tests: called with the path of each lock file taken, before the
  // check that the path still names it. Null removes the hook.
  static void SetLockTakenHookForTests(void (*iHook)(const std::string& iLockFile));

  virtual ~KOSQvxCachingDirectory();

  KOSQvxCachingDirectory(const KOSQvxCachingDirectory&) = delete;
  KOSQvxCachingDirectory& operator=(const KOSQvxCachingDirectory&) = delete;

 private:
  KOSQvxCachingDirectory() = default;

  // The singleton's storage (callers hold the process's mutex): 0 gives the
  // instance, made when there is none; 1 gives it without making it; 2
  // replaces it by iPtr; 3 deletes it; 4 deletes it and marks the storage
  // released, after which every action gives null and changes nothing.
  static void* _Access(char iAction, void* iPtr);
  static int _AtExit(int);

  HRESULT _ComputeMainRoot();
  HRESULT _ChooseDirectory();
  // 0 when the candidate's lock file was taken (now the held one), 1 when not.
  int _IsCacheNotOccupied(const std::string& iCandidate);
  // 0 usable, 1 written by a newer program, or a failure (the file cannot be
  // read or written).
  HRESULT _IsCacheVersionReadable(const std::string& iCandidate);
  void _ReleaseLock();
  void _WriteDebugLine();
  KOSQvxCachingDirectoryRef* _GetRef(const KOSUnicodeString& iName, bool iShared, bool iCreate);

  KOSILockBytes2* _lock = nullptr;  // the chosen root's open lock file, one reference
  std::string _lockPath;            // the file _lock holds
  std::string _chosenRoot;
  std::string _mainRoot;
  bool _transient = false;
  bool _main = false;
  bool _secondaryPersistent = false;
  std::vector<KOSQvxCachingDirectoryRef*> _handles;  // one reference on each
};
