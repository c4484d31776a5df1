/*
 * Reads and writes is.log, the text file with the status, validity, identifier, login text and
 * name of an image or of a transaction's copy. An image opens it once with OpenHeld and passes the
 * same lock-bytes to Read and Write; ReadFromDirectory and WriteToDirectory open, use and close it
 * in one call. Parse and BuildText share one line order and have to be changed together.
 */
#include "KOSQvxLocalSaveIsLogData.h"

#include <cstdio>
#include <string>
#include <vector>

#include "KOSILockBytes2.h"
#include "KOSQVXUnicodeStringHTab.h"
#include "KOSQvxAsserts.h"
#include "KOSQvxFileServices.h"
#include "KOSSysFile.h"
#include "KOSToken.h"

namespace {

// Larger files are not status files; refused before anything is allocated.
constexpr std::uint64_t kLargestFile = 16u << 20;

// A whole line that is a decimal int, with an optional minus sign.
bool ReadInt(const KOSUnicodeString& iLine, std::int32_t& oValue)
{
  const std::u16string_view units = iLine.Units();
  // A lone "-" is not skipped as a sign and then fails as a digit. An empty line fails just below,
  // which is how missing lines are refused.
  std::size_t i = units.size() > 1 && units[0] == u'-' ? 1 : 0;
  if (i == units.size()) return false;
  long long value = 0;
  for (; i < units.size(); ++i) {
    if (units[i] < u'0' || units[i] > u'9') return false;
    value = value * 10 + (units[i] - u'0');
    // Lets 2147483648 through so that -2147483648 can be read; without the minus sign the test
    // after the loop refuses it.
    if (value > 0x80000000LL) return false;
  }
  if (units[0] == u'-') value = -value;
  if (value > 0x7FFFFFFF) return false;
  oValue = static_cast<std::int32_t>(value);
  return true;
}

void Report(int iLine, const char* iMessage) { __QvxAssertionFailed(__FILE__, iLine, iMessage); }

}  // namespace

const KOSUnicodeString& KOSQvxLocalSaveIsLogData::FileName()
{
  static const KOSUnicodeString name("is.log");
  return name;
}

// With S_OK the caller owns the lock-bytes and has to Close and then Release them. In the other
// cases oLockBytes is null: E_FAIL when they could not be made, S_FALSE when the file did not
// open, for instance because it is held elsewhere.
HRESULT KOSQvxLocalSaveIsLogData::OpenHeld(const KOSUnicodeString& iDirectory, KOSILockBytes2*& oLockBytes)
{
  oLockBytes = nullptr;
  KOSILockBytes2* lockBytes = nullptr;
  const KOSUnicodeString path = KOSQvxFileServices::Join(iDirectory, FileName());
  if (FAILED(KOSCreateFileILockBytes2(path.ConvertToUTF8(), &lockBytes))) return E_FAIL;
  if (lockBytes->Open(kOpenMode, kOpenFlags, 0, 0) != S_OK) {
    lockBytes->Release();
    return S_FALSE;
  }
  oLockBytes = lockBytes;
  return S_OK;
}

HRESULT KOSQvxLocalSaveIsLogData::Read(KOSILockBytes2* iLockBytes)
{
  if (!iLockBytes) {
    Report(__LINE__, "No lock-bytes to read is.log from");
    return E_FAIL;
  }
  std::uint64_t size = 0;
  if (FAILED(iLockBytes->Stat(size))) {
    Report(__LINE__, "KOSILockBytes2::Stat failed");
    return E_FAIL;
  }
  // Five one-digit numbers with their line feeds already take 10 bytes, so nothing shorter can
  // parse. An empty file ends here, without an assertion.
  if (size < 10) return E_FAIL;
  if (size > kLargestFile) {
    Report(__LINE__, "is.log is too large");
    return E_FAIL;
  }
  std::string bytes(static_cast<std::size_t>(size), '\0');
  std::uint32_t read = 0;
  // A short read is a failure too, since the rest of the buffer would be zeros. The size limit
  // above keeps the cast to 32 bits exact.
  if (FAILED(iLockBytes->ReadAt(0, bytes.data(), static_cast<std::uint32_t>(size), &read)) || read != size) {
    Report(__LINE__, "KOSILockBytes2::ReadAt failed");
    return E_FAIL;
  }
  KOSUnicodeString text;
  if (FAILED(text.BuildFromUTF8(bytes))) {
    Report(__LINE__, "KOSUnicodeString::BuildFromUTF8 failed");
    return E_FAIL;
  }
  return Parse(text);
}

// S_FALSE has two sources: the file did not open, or it has another format number. The members are
// unchanged in both.
HRESULT KOSQvxLocalSaveIsLogData::ReadFromDirectory(const KOSUnicodeString& iDirectory)
{
  KOSILockBytes2* lockBytes = nullptr;
  const HRESULT opened = OpenHeld(iDirectory, lockBytes);
  if (opened != S_OK) return opened;
  const HRESULT hr = Read(lockBytes);
  lockBytes->Close(0);
  lockBytes->Release();
  return hr;
}

HRESULT KOSQvxLocalSaveIsLogData::Parse(const KOSUnicodeString& iText)
{
  std::vector<KOSUnicodeString> lines;
  KOSToken tokens(iText);
  while (tokens.HasMoreTokens()) lines.push_back(tokens.GetNextToken("\n"));
  // Gives an empty text past the end, so a file cut short fails in ReadInt and not by an index out
  // of range.
  const auto line = [&lines](std::size_t i) { return i < lines.size() ? lines[i] : KOSUnicodeString(); };

  std::int32_t format = 0;
  if (!ReadInt(line(0), format)) {
    Report(__LINE__, "is.log: the format number is no number");
    return E_FAIL;
  }
  // Tested before the other lines, whose meaning depends on the format. Another format is S_FALSE,
  // without an assertion.
  if (format != kFormatNumber) return S_FALSE;
  std::int32_t stored = 0;
  if (!ReadInt(line(1), stored)) {
    Report(__LINE__, "is.log: the status is no number");
    return E_FAIL;
  }
  std::int32_t status;
  // Status 2 exists only in memory: BuildText writes it as 4, and 4 reads back as 2. A stored 2 or
  // 5 is refused.
  switch (stored) {
    case 1: status = 1; break;
    case 3: status = 3; break;
    case 4: status = 2; break;  // in use when its session ended: interrupted
    case 6: status = 6; break;
    default: return E_FAIL;
  }
  std::int32_t valid = 0, validity1 = 0, validity2 = 0;
  if (!ReadInt(line(2), valid) || !ReadInt(line(3), validity1) || !ReadInt(line(4), validity2)) {
    Report(__LINE__, "is.log: a validity value is no number");
    return E_FAIL;
  }
  // The name is the last line; the login text is everything between the
  // identifier and the name, so it may hold line feeds and blank lines.
  KOSUnicodeString login, name = _name;
  if (lines.size() > 6) {
    name = lines.back();
    for (std::size_t i = 6; i + 1 < lines.size(); ++i) {
      if (i > 6) login += "\n";
      login += lines[i];
    }
  }
  // The members change only from here on, after every test, so a refused text leaves the object as
  // it was.
  _status = status;
  _valid = valid;
  _validity1 = validity1;
  _validity2 = validity2;
  _localSaveId = KOSUuid(line(5));
  _hasId = 1;
  _loginText = login;
  _name = name;
  return S_OK;
}

KOSUnicodeString KOSQvxLocalSaveIsLogData::BuildText() const
{
  // Five ints of at most 11 characters with their line feeds take 60 bytes; a 36-character
  // identifier, its line feed and the end zero take 38, 98 in all. The login text and the name
  // have no such bound and are appended outside the buffer.
  char head[147];
  const std::string id = _localSaveId.ToString();
  std::snprintf(head, sizeof head, "%d\n%d\n%d\n%d\n%d\n%s\n", kFormatNumber, _status == 2 ? 4 : _status, _valid,
                _validity1, _validity2, id.c_str());
  // An empty login text still gets its line feed, so the name keeps its place as the line after
  // it.
  return KOSUnicodeString(head) + _loginText + "\n" + _name + "\n";
}

HRESULT KOSQvxLocalSaveIsLogData::Write(KOSILockBytes2* iLockBytes) const
{
  if (!iLockBytes) {
    Report(__LINE__, "No lock-bytes to write is.log to");
    return E_UNEXPECTED;
  }
  const std::string bytes = BuildText().ConvertToUTF8();
  HRESULT hr = iLockBytes->WriteAt(0, bytes.data(), static_cast<std::uint32_t>(bytes.size()), nullptr);
  // Cuts off what a longer earlier text left behind. If 100 bytes replace 120, the last 20 would
  // otherwise stay and be read as part of the file, with the name taken from them.
  if (SUCCEEDED(hr)) hr = iLockBytes->SetSize(bytes.size());
  if (SUCCEEDED(hr)) hr = iLockBytes->Flush();
  return hr;
}

HRESULT KOSQvxLocalSaveIsLogData::WriteToDirectory(const KOSUnicodeString& iDirectory) const
{
  KOSILockBytes2* held = nullptr;
  // The existing file is held until the replacement is done, so a copy that another user has open
  // is not replaced: the open fails and nothing is written.
  if (OpenHeld(iDirectory, held) != S_OK) {
    Report(__LINE__, "is.log cannot be opened");
    return E_UNEXPECTED;
  }
  const std::string path = KOSQvxFileServices::Join(iDirectory, FileName()).ConvertToUTF8();
  // The new text goes to a file beside the old one and takes its name only when complete, so a
  // failure while writing leaves the old is.log whole.
  const std::string temporary = path + ".new";
  KOSILockBytes2* file = nullptr;
  HRESULT hr = KOSCreateFileILockBytes2(temporary, &file);
  if (SUCCEEDED(hr)) hr = file->Open(2 | KOSILockBytes2::kHold | KOSILockBytes2::kCreate, 0, 0, 0);
  if (SUCCEEDED(hr)) hr = Write(file);
  if (file) {
    // Close runs even after an error, but its result counts only if nothing failed before, so the
    // first error is the one returned.
    if (const HRESULT closed = file->Close(0); SUCCEEDED(hr)) hr = closed;
    file->Release();
  }
  if (SUCCEEDED(hr) && KOSSysFileRename(temporary.c_str(), path.c_str(), true) != 0) hr = E_FAIL;
  // Syncing the directory makes the rename itself last through a crash. If this step fails, E_FAIL
  // is returned although the new file already has its final name.
  if (SUCCEEDED(hr) && KOSSysFileSyncDirOf(path.c_str()) != 0) hr = E_FAIL;
  if (FAILED(hr)) KOSSysFileRemove(temporary.c_str());
  held->Close(0);
  held->Release();
  return hr;
}

HRESULT KOSQvxLocalSaveIsLogData::GetLoginInfos(KOSUnicodeString& oUser, KOSUnicodeString& oServerName,
                                                KOSUnicodeString& oSecurityContext,
                                                KOSUnicodeString& oServerPort) const
{
  KOSQVXUnicodeStringHTab table(10);
  if (const HRESULT hr = table.Unmarshall(_loginText); FAILED(hr)) {
    Report(__LINE__, "The login text of is.log does not read");
    return hr;
  }
  // The results of the lookups are not tested: a table that lacks an entry still gives S_OK. Only
  // a text that does not unmarshal fails, before any output is touched.
  table.GetString("Authentification.User", oUser);
  table.GetString("Environment.ServerName", oServerName);
  table.GetString("Security.Context", oSecurityContext);
  table.GetString("Environment.ServerPort", oServerPort);
  return S_OK;
}
