#pragma once

#include <cstdint>

#include "KOSHResult.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"
#include "KOSUuid.h"

class KOSILockBytes2;

// The status file "is.log" of a session image (or of a copy of its state in
// a transaction directory), in memory, with its reader and writer. The file
// is UTF-8 text, one value a line: the format number, the status, valid, the
// two validity numbers, the local-save identifier, the login text (one line
// or more) and, last, the name. It holds session data: it is created 0600
// and opened without following links, and its login text is never traced.
// Main thread of the session that holds the image.
class KOSQVX_EXPORT KOSQvxLocalSaveIsLogData {
 public:
  static constexpr int kFormatNumber = 642810;
  // Open modes of a held "is.log" (read and write, held, created when missing).
  static constexpr int kOpenMode = 0x802;
  static constexpr int kOpenFlags = 0x800002;

  KOSQvxLocalSaveIsLogData() = default;
  virtual ~KOSQvxLocalSaveIsLogData() = default;

  // "is.log".
  static const KOSUnicodeString& FileName();
  // Opens "is.log" of iDirectory (created when missing) and holds it, so
  // that no other process opens it until oLockBytes is closed. S_OK with
  // oLockBytes (one reference for the caller); S_FALSE, oLockBytes null,
  // when it cannot be opened (held by another session); E_FAIL when the
  // lock-bytes cannot be made.
  static HRESULT OpenHeld(const KOSUnicodeString& iDirectory, KOSILockBytes2*& oLockBytes);

  // Reads the whole file through iLockBytes and parses it: see Parse.
  // E_FAIL without a report for a file under 10 bytes (never written).
  HRESULT Read(KOSILockBytes2* iLockBytes);
  // Read of "is.log" in iDirectory, opened and closed here. S_FALSE when it
  // is held elsewhere.
  HRESULT ReadFromDirectory(const KOSUnicodeString& iDirectory);
  // Takes the values of a whole file text. S_OK; S_FALSE for another format
  // number; E_FAIL for a bad text. Nothing changes unless it answers S_OK.
  HRESULT Parse(const KOSUnicodeString& iText);
  // Writes the text at offset 0 and cuts the file there, then makes it
  // durable. E_UNEXPECTED without lock-bytes; else the first failure.
  HRESULT Write(KOSILockBytes2* iLockBytes) const;
  // Writes "is.log" of iDirectory whole: a temporary file, synced, renamed
  // over it, while the old one is held. E_UNEXPECTED when it cannot be held.
  HRESULT WriteToDirectory(const KOSUnicodeString& iDirectory) const;
  // The four login values of the login text (empty when absent). S_OK; the
  // failure of a login text that does not read.
  HRESULT GetLoginInfos(KOSUnicodeString& oUser, KOSUnicodeString& oServerName, KOSUnicodeString& oSecurityContext,
                        KOSUnicodeString& oServerPort) const;
  // The file text of these values (status 2 is written as 4: the image is
  // still an interrupted one for the next reader).
  KOSUnicodeString BuildText() const;

  KOSUnicodeString _name = "Default";
  KOSUnicodeString _loginText;  // marshalled KOSQVXUnicodeStringHTab
  std::int32_t _valid = 0;
  std::int32_t _validity1 = 0;
  std::int32_t _validity2 = 0;
  KOSUuid _localSaveId = KOSUuid::Null();
  unsigned char _hasId = 0;
  std::int32_t _status = 5;
};
