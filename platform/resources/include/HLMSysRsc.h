#pragma once

#include <cstddef>
#include <cstdint>

#include "KOSHResult.h"
#include "KOSUnicodeString.h"

// Resource bundles: one file holding whole items, each addressed by an entry
// path. Entry paths are opaque keys inside the file (exact text, any
// characters, never a path on disk); only the bundle file itself is a file.
// The format is the one of docs/design.md ("Resource bundles").
//
// Writing builds the new content in memory and a finished write replaces the
// file atomically (new file, fsync, rename, fsync of the directory), so a
// reader, in this process or another, sees the whole earlier bundle or the
// whole new one, never a part. A writer holds an exclusive lock on the
// sibling "<bundle>.lock" from its start to its end, so that two writers in
// different processes do not lose each other's items; a reader takes no lock
// and keeps the bundle it opened even when a writer replaces the file.
//
// A handle (writer, entry, reader, item) is used by one thread at a time;
// different handles may be used by different threads.

struct HLMSysRscBundle;       // a bundle open for writing
struct HLMSysRscBundleEntry;  // an item being written
struct HLMSysRscHandle;       // a bundle open for reading
struct HLMSysRscItem;         // an item open for reading

// --- Writing ---

// Opens the bundle file iPath (its directory must exist) for writing. Mode 0
// keeps the items already in the file and adds or replaces items; mode 1
// starts from an empty bundle, so finalizing it empties the file. Waits up to
// a minute for another process's writer of the same bundle to finish.
// oBundle receives the writer; E_INVALIDARG for another mode or an empty
// path, KOS_E_BAD_RSC_BUNDLE when mode 0 finds a damaged file, KOS_E_TIMEOUT
// when the wait ends, a file-layer code otherwise.
HRESULT HLMSysRscBundleInitialize(const KOSUnicodeString& iPath, int iMode, HLMSysRscBundle*& oBundle);

// Writes the bundle over its file and frees the writer, also on failure (its
// entries included). S_OK once the new file is in place; a failure leaves the
// earlier file as it was. Null: E_INVALIDARG.
HRESULT HLMSysRscBundleFinalize(HLMSysRscBundle* iBundle);

// Frees the writer without touching the file (a write given up).
void HLMSysRscBundleAbandon(HLMSysRscBundle* iBundle);

// Starts the item of entry path iEntryPath (not empty). iSize is the number
// of bytes that will be written, or -1 when not known. iReplace: an item of
// that path already in the bundle is replaced (false: KOS_E_ALREADY_EXISTS and
// the item stays). iCompress must be false: items are kept as written
// (E_NOTIMPL). oEntry belongs to the bundle and lives until it is closed or
// the bundle is finalized; an entry still open then is dropped.
HRESULT HLMSysRscBundleEntryOpen(HLMSysRscBundle* iBundle, const KOSUnicodeString& iEntryPath, std::int64_t iSize,
                                 int iOptions, bool iReplace, bool iCompress, HLMSysRscBundleEntry*& oEntry);
// Appends iCount bytes to the item.
HRESULT HLMSysRscBundleEntryWrite(HLMSysRscBundleEntry* iEntry, const void* iBytes, std::size_t iCount);
// Ends the item and puts it into the bundle; E_FAIL (item dropped) when a
// size was announced and another count of bytes was written.
HRESULT HLMSysRscBundleEntryClose(HLMSysRscBundleEntry* iEntry);

// --- Reading ---

// Opens the bundle file iFileName of directory iDirectory for reading.
// E_NOT_FOUND when there is no such file, KOS_E_BAD_RSC_BUNDLE for a file
// that is not a whole bundle, a file-layer code otherwise.
HRESULT HLMSysRscInitializeEx(const KOSUnicodeString& iDirectory, const KOSUnicodeString& iFileName,
                              HLMSysRscHandle*& oHandle);
// Opens the item whose entry path is iSearchPath, a backslash and iName
// (iName alone for an empty search path; no second backslash when the
// search path ends with one). KOS_E_RSC_NOT_FOUND (0x8FEE0002) when the
// bundle has no such item.
HRESULT HLMSysRscOpenEx(HLMSysRscHandle* iHandle, const KOSUnicodeString& iSearchPath, const KOSUnicodeString& iName,
                        HLMSysRscItem*& oItem);
// The item's size in bytes.
HRESULT HLMSysRscGetInfo(HLMSysRscItem* iItem, std::uint64_t& oSize);
// Reads up to iCount bytes from where the last read ended: S_OK with oRead
// (0 at the end of the item).
HRESULT HLMSysRscRead(HLMSysRscItem* iItem, void* oBuffer, std::uint64_t iCount, std::uint64_t& oRead);
// Frees the item.
HRESULT HLMSysRscClose(HLMSysRscItem* iItem);
// Closes the bundle; its items must be closed first.
HRESULT HLMSysRscFinalizeEx(HLMSysRscHandle* iHandle);

// Entry path iBase, a backslash and iName, as the reader looks items up.
KOSUnicodeString HLMSysRscJoinEntryPath(const KOSUnicodeString& iBase, const KOSUnicodeString& iName);
