#pragma once

#include "KOSHResult.h"
#include "KOSListVal.h"
#include "KOSQvxExport.h"
#include "KOSQvxLocalSaveTransactionMode.h"
#include "KOSUnicodeString.h"

class QvxDirectoryEntry;

// The transaction journal "db.dat" of an image directory: one line
// "name|status|previous|" per committed, broken or merged transaction, in
// commit order, never rewritten. Main thread of the session that holds the
// image (its held "is.log" keeps other sessions away).
class KOSQVX_EXPORT KOSQvxLocalSaveDbDatFileManager {
 public:
  explicit KOSQvxLocalSaveDbDatFileManager(const KOSUnicodeString& iDirectory) : _directory(iDirectory) {}

  // "db.dat".
  static const KOSUnicodeString& DBFileName();
  // The status letters: "V" valid commit, "B" broken commit, "M" made by a merge.
  static const KOSUnicodeString& StatusTransValid();
  static const KOSUnicodeString& StatusTransBroken();
  static const KOSUnicodeString& StatusResultOfMerge();

  // True when the directory's "db.dat" can be accessed.
  bool HasDBFile() const;
  // True when iEntry is no directory and is named "db.dat".
  static bool IsDBFile(const QvxDirectoryEntry& iEntry);
  // True for the broken status "B".
  static bool IsTransactionBroken(const KOSUnicodeString& iStatus);
  // True when iName can name a transaction: one plain component of the
  // image directory (not empty, ".", "..", no "/") that also fits a journal
  // line (no "|", line feed, carriage return or zero unit).
  static bool IsPlainTransactionName(const KOSUnicodeString& iName);

  // Appends the three pieces of every line to the three lists (0-based,
  // one entry per line, so the lists stay parallel; a piece that a damaged
  // line lacks is empty). S_OK when a line was read, S_FALSE when none,
  // E_FAIL when the journal cannot be opened or read.
  HRESULT ReadDBFile(KOSListValKOSUnicodeString& oNames, KOSListValKOSUnicodeString& oStatuses,
                     KOSListValKOSUnicodeString& oPrevious) const;
  // Appends the line of a commit. E_FAIL, nothing written, for a mode other
  // than 1 to 3; E_INVALIDARG, nothing written, for a name that holds "|",
  // a line feed or a zero unit, or a line longer than 63 bytes; E_FAIL when
  // the journal cannot be opened, written or closed.
  HRESULT WriteTransaction(const KOSUnicodeString& iName, const KOSUnicodeString& iPrevious,
                           LocalSaveTransaction::Mode iMode);

 private:
  HRESULT WriteTransaction(const KOSUnicodeString& iName, const KOSUnicodeString& iPrevious,
                           const KOSUnicodeString& iStatus);
  KOSUnicodeString FilePath() const;

  KOSUnicodeString _directory;
};
