#pragma once

#include <cstdint>

#include "KOSQvxExport.h"

namespace Tagdb {

// Result of every Tagdb operation (not a result code).
enum Status : int {
  Ok = 0,             // success (for get: also key absent)
  Failure = 1,        // a file, node load or limit failed
  Split = 3,          // inside the store only: the node just changed was split
  Reloaded = 4,       // another process committed; tables reloaded (a success)
  NoStore = 5,        // the engine has no current store
  NoTransaction = 6,  // no transaction is active
  Aborted = 7,        // the transaction was aborted
  RecoverFailed = 8   // a commit failed and so did rewriting the old root
};

// How a file is opened; the access callback also hears RemoveMode.
enum FileMode : int { ReadMode = 0, WriteMode = 1, RemoveMode = 2 };

enum Boolean : int { False = 0, True = 1 };

// Argument of start: EmptyStore treats every store as empty without reading
// its root file; NoLock (what the stream cache passes) reads the root files.
enum TransMode : int { EmptyStore = 0, NoLock = 1 };

enum CleanMode : int { CopyInline = 0, ReferenceOnly = 1, HandOver = 2 };

using tagdbId = std::int64_t;

// Largest number of entries a node holds between splits; one more slot takes
// the entry that triggers a split.
inline constexpr int MaxOrder = 2048;
inline constexpr int NodeSlots = MaxOrder + 1;

}  // namespace Tagdb
