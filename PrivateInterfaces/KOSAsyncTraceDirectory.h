#pragma once

#include <string>
#include <vector>

#include "KOSHResult.h"
#include "KOSUnicodeString.h"

class KOSAsyncTask;

// Paths of the task platform's trace files and directories under the trace
// root (the vault library's new-directory path). Every name a caller gives
// (a trace label, an id, a file name) becomes exactly one plain component,
// so no name adds a level or leaves the root; the file operations walk down
// from the root by descriptors and never follow a symbolic link below it
// (the root itself is configuration and may be one). Display names such as
// GetTraceName's "a\b" are never used as paths: build from LabelChain.
// Stateless; any thread.
namespace KOSAsyncTraceDirectory {

// The trace root without a final "/"; empty when tracing is off.
std::string GetRoot();

// iName as one component (UTF-8): "/", "\" and control characters become
// "_"; an empty name, "." and ".." become "_", "_." and "_..".
std::string Component(const KOSUnicodeString& iName);

// The trace labels from the top-level task down to iTask; a top-level
// logical task with a virtual parent starts with that parent's chain.
std::vector<KOSUnicodeString> LabelChain(const KOSAsyncTask& iTask);

// iRoot, then Component(name) for each name, joined by "/", with iSuffix
// (".zip", ".stacktrace", "_KO", ...) appended to the last component. S_OK;
// E_INVALIDARG (oPath empty) when iRoot is not absolute, iNames is empty or
// iSuffix holds "/".
HRESULT Build(const std::string& iRoot, const std::vector<KOSUnicodeString>& iNames, const std::string& iSuffix,
              std::string& oPath);

// The operations below take a path made by Build and answer E_ACCESSDENIED
// for one that is not below iRoot; a link or a file met on the way is the
// code for ELOOP or ENOTDIR (KOSSysErrors.h), a missing part ENOENT's.

// Opens the directory iPath; oFd is the caller's to close (-1 on failure).
HRESULT OpenDirectory(const std::string& iRoot, const std::string& iPath, int& oFd);
// Creates the directory iPath and its missing parents below iRoot (which
// must exist). S_OK, also when it is already there.
HRESULT MakeDirectory(const std::string& iRoot, const std::string& iPath);
// Removes iPath: a file, or a directory with everything under it (links
// inside are removed, not followed). S_OK; ENOENT's code when nothing is
// there.
HRESULT Remove(const std::string& iRoot, const std::string& iPath);
// S_OK when a file may be written at iPath by name: its directories are
// real ones and nothing but a regular file (or nothing) is there; else the
// refusal above, or the code for EEXIST when a link or a directory is there.
HRESULT CheckFileSlot(const std::string& iRoot, const std::string& iPath);
// Moves iFrom to iTo (both below iRoot); an empty directory at iTo is
// replaced, anything else there is a failure. S_OK.
HRESULT Rename(const std::string& iRoot, const std::string& iFrom, const std::string& iTo);

}  // namespace KOSAsyncTraceDirectory
