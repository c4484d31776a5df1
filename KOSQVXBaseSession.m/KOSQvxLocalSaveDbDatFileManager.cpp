/*
 * Appends transaction lines to the journal of an image directory and reads them back as three
 * parallel lists. Writing turns the mode into a status letter, checks the finished line and only
 * then opens the file, so a refused line leaves the journal untouched. Reading gathers text up to
 * a line feed, splits it at the bars and tolerates missing pieces. No file stays open between
 * calls, so the directory path is the object's only state.
 */
#include "KOSQvxLocalSaveDbDatFileManager.h"

#include <string>

#include "KOSFile.h"
#include "KOSPlxLogError.h"
#include "KOSQvxAsserts.h"
#include "KOSQvxFileServices.h"

namespace {

// A line and its three separators and line feed fit the reader's 63 bytes.
constexpr std::size_t kLongestLine = 63;

bool IsPlainName(const std::string& iName)
{
  // The explicit length 4 keeps the zero byte in the search set; without it the string would end
  // before that byte. A bar or line break inside a name would shift the pieces or split the line
  // when the journal is read back.
  return iName.find_first_of(std::string("|\n\r\0", 4)) == std::string::npos;
}

}  // namespace

const KOSUnicodeString& KOSQvxLocalSaveDbDatFileManager::DBFileName()
{
  static const KOSUnicodeString name("db.dat");
  return name;
}

const KOSUnicodeString& KOSQvxLocalSaveDbDatFileManager::StatusTransValid()
{
  static const KOSUnicodeString status("V");
  return status;
}

const KOSUnicodeString& KOSQvxLocalSaveDbDatFileManager::StatusTransBroken()
{
  static const KOSUnicodeString status("B");
  return status;
}

const KOSUnicodeString& KOSQvxLocalSaveDbDatFileManager::StatusResultOfMerge()
{
  static const KOSUnicodeString status("M");
  return status;
}

KOSUnicodeString KOSQvxLocalSaveDbDatFileManager::FilePath() const
{
  return KOSQvxFileServices::Join(_directory, DBFileName());
}

bool KOSQvxLocalSaveDbDatFileManager::HasDBFile() const { return KOSFileAccess(FilePath().ConvertToUTF8(), 0) == 0; }

bool KOSQvxLocalSaveDbDatFileManager::IsDBFile(const QvxDirectoryEntry& iEntry)
{
  return !iEntry.IsADirectory() && iEntry.GetName() == DBFileName();
}

bool KOSQvxLocalSaveDbDatFileManager::IsPlainTransactionName(const KOSUnicodeString& iName)
{
  const std::string name = iName.ConvertToUTF8();
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         IsPlainName(name);
}

bool KOSQvxLocalSaveDbDatFileManager::IsTransactionBroken(const KOSUnicodeString& iStatus)
{
  return iStatus == StatusTransBroken();
}

HRESULT KOSQvxLocalSaveDbDatFileManager::WriteTransaction(const KOSUnicodeString& iName,
                                                          const KOSUnicodeString& iPrevious,
                                                          LocalSaveTransaction::Mode iMode)
{
  // The mode picks the letter, and the private overload does the writing. An unknown mode is
  // refused before the file is touched.
  switch (iMode) {
    case LocalSaveTransaction::Valid: return WriteTransaction(iName, iPrevious, StatusTransValid());
    case LocalSaveTransaction::Broken: return WriteTransaction(iName, iPrevious, StatusTransBroken());
    case LocalSaveTransaction::Merged: return WriteTransaction(iName, iPrevious, StatusResultOfMerge());
    default:
      __QvxAssertionFailed(__FILE__, __LINE__, "Invalid transaction type");
      return E_FAIL;
  }
}

HRESULT KOSQvxLocalSaveDbDatFileManager::WriteTransaction(const KOSUnicodeString& iName,
                                                          const KOSUnicodeString& iPrevious,
                                                          const KOSUnicodeString& iStatus)
{
  const std::string name = iName.ConvertToChar();
  const std::string previous = iPrevious.ConvertToChar();
  // Name "10_2", status "V" and previous "10_1" give "10_2|V|10_1|" and a line feed, 13 bytes. An
  // empty previous name is accepted and leaves nothing between the last two bars.
  const std::string line = name + "|" + iStatus.ConvertToChar() + "|" + previous + "|\n";
  if (!IsPlainName(name) || !IsPlainName(previous) || line.size() > kLongestLine) {
    __QvxAssertionFailed(__FILE__, __LINE__, "Transaction name not fit for db.dat");
    return E_INVALIDARG;
  }
  unsigned int file = 0;
  // Append mode keeps the earlier lines, whose order is the commit order.
  if (FAILED(KOSFOpen(FilePath().ConvertToUTF8(), "a", file, 0600))) {
    __QvxAssertionFailed(__FILE__, __LINE__, "Opening db file failed");
    return E_FAIL;
  }
  HRESULT result = S_OK;
  // A failed write does not return at once, because the file still has to be closed; the failure
  // is kept in result.
  if (const HRESULT written = KOSFPuts(file, line.c_str()); FAILED(written)) {
    KOSPlx::LogError(1, __FILE__, __LINE__, "LOCALSAVE004", [written] {
      return "Can't write to db.dat, KOSFPuts RC : " + std::to_string(static_cast<long>(written));
    });
    result = E_FAIL;
  }
  if (FAILED(KOSFClose(file))) {
    __QvxAssertionFailed(__FILE__, __LINE__, "Closing db file failed");
    return E_FAIL;
  }
  return result;
}

HRESULT KOSQvxLocalSaveDbDatFileManager::ReadDBFile(KOSListValKOSUnicodeString& oNames,
                                                    KOSListValKOSUnicodeString& oStatuses,
                                                    KOSListValKOSUnicodeString& oPrevious) const
{
  unsigned int file = 0;
  if (FAILED(KOSFOpen(FilePath().ConvertToUTF8(), "r", file))) return E_FAIL;
  // Stays S_FALSE until a first line is stored. A later read failure turns it into E_FAIL, but the
  // entries appended before it remain in the caller's lists.
  HRESULT result = S_FALSE;
  while (!KOSFEof(file)) {
    // A line of any length, read 64 bytes at a time, so a damaged long line
    // stays one entry.
    std::string line;
    char buffer[64];
    std::size_t length = 0;
    HRESULT hr;
    // A piece without a line feed is the start of a longer line or the unfinished end of the file,
    // so reading goes on until a line feed comes or the call stops returning S_OK. A last line
    // without a line feed is therefore still taken.
    while ((hr = KOSFGets(file, buffer, sizeof buffer, &length)) == S_OK) {
      line.append(buffer, length);
      if (line.back() == '\n') break;
    }
    if (FAILED(hr)) {
      __QvxAssertionFailed(__FILE__, __LINE__, "Reading db file failed");
      result = E_FAIL;
      break;
    }
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (line.size() < 2) continue;  // an empty line or a lone line feed
    std::string pieces[3];
    std::size_t begin = 0;
    // For "10_2|V|10_1|" the pieces span 0 to 4, 5 to 6 and 7 to 11. For the damaged "T|V" the
    // second piece ends at 3, begin becomes 4, past the size, and the third piece stays empty.
    for (std::string& piece : pieces) {
      if (begin > line.size()) break;
      const std::size_t end = std::min(line.find('|', begin), line.size());
      piece = line.substr(begin, end - begin);
      begin = end + 1;
    }
    // All three lists grow together even when a piece is empty; otherwise one index would no
    // longer address the same transaction in each.
    oNames.Append(KOSUnicodeString(pieces[0]));
    oStatuses.Append(KOSUnicodeString(pieces[1]));
    oPrevious.Append(KOSUnicodeString(pieces[2]));
    result = S_OK;
  }
  KOSFClose(file);
  return result;
}
