#pragma once

#include "KOSHResult.h"
#include "KOSPlxOrderedOSet.h"
#include "KOSUnicodeString.h"

// How the concurrent cache moves, copies, tests and deletes its files. None of
// them follows a symbolic link met as an entry: a link is tested, moved or
// removed as itself and never copied. No locks: callers hold the cache's named
// locks. Any thread.

// True when something (a file, a directory, a link) is at iPath.
bool KOSQvxCcFileExists(const KOSUnicodeString& iPath);

// Renames iSource to iTarget (a file or a directory) after resolving the
// directories of both to their real paths; the source's last name is kept as
// it is, so a link there is moved itself. iReplace replaces an existing
// target; iWriteThrough syncs the directories involved before returning.
// S_OK; 0x80004005 when a directory does not resolve or a name is empty; the
// file-layer code of the rename otherwise (EEXIST for a target kept).
HRESULT KOSQvxCcMoveFile(const KOSUnicodeString& iSource, const KOSUnicodeString& iTarget, bool iWriteThrough,
                         bool iReplace);

// Moves iSource into iTargetDir as <base>_<pid>_D<d>-M<m>-Y<y>-H<h>-M<m>-S<s>_<k>
// (local time, k the first of 1..10 that is free; the base is iName, or the
// source's last name when iName is empty), never replacing. The last move's
// result; 0x80004005 for an empty iTargetDir or a missing source, and
// E_INVALIDARG for a base that is not one plain name.
HRESULT KOSQvxCcMoveToDatedName(const KOSUnicodeString& iSource, const KOSUnicodeString& iTargetDir,
                                const KOSUnicodeString& iName, bool iWriteThrough);

// Removes every entry of iDir, whole directories included. A failure to list
// iDir is returned as is (a link at iDir is not listed); 0x80004005 when any
// entry stayed, the others being removed.
HRESULT KOSQvxCcDeleteDirectoryContent(const KOSUnicodeString& iDir);

// Moves (iMove) or copies the entries of iSource into iTarget, made when
// missing; directories are transferred entry by entry when iRecursive, else
// as one entry. Copies replace. Links are moved with iMove and skipped
// otherwise. The first failure (0x80004005 when iTarget is no directory), or
// the last success; what was done stays done.
HRESULT KOSQvxCcTransferDirectory(const KOSUnicodeString& iSource, const KOSUnicodeString& iTarget, bool iMove,
                                  bool iRecursive);

// Copies the tree under the directory iSource into iTarget; 0x80004005 when a
// path is empty or iSource is no directory.
HRESULT KOSQvxCcCopyDirectoryTree(const KOSUnicodeString& iSource, const KOSUnicodeString& iTarget);

// For each name in order: removes iTargetDir/name, then copies iSourceDir/name
// there when it is a file. Stops at the first failed copy; the last copy's
// result, 0 when nothing was copied; E_INVALIDARG for a name that is not one
// plain name (nothing done for it or after it).
HRESULT KOSQvxCcCopyNamedFiles(const KOSUnicodeString& iSourceDir, const KOSUnicodeString& iTargetDir,
                               const KOSPlxOrderedOSet<KOSUnicodeString>& iNames);

// True when iName can be one path component: not empty, no "/", no zero
// byte, not "." or "..".
bool KOSQvxCcIsPlainName(const std::string& iName);
