/*
 * Turns an HRESULT into readable text that ends with its hexadecimal code. The lookup goes from
 * the specific to the general: the table of known codes, then codes that carry an errno, then the
 * lock file range, then a generic message.
 */
#include "KOSSysErrors.h"

#include "KOSStorage.h"

#include <cstdio>
#include <cstring>

namespace {

struct Known {
  HRESULT code;
  const char* text;
};

// Entries here take precedence over the errno and lock file texts. If a code appeared twice, the
// later entry would win, because the search runs to the end.
constexpr Known kKnown[] = {
    {S_OK, "S_OK: success"},
    {S_FALSE, "S_FALSE: nothing done"},
    {E_FAIL, "E_FAIL: unspecified failure"},
    {E_UNEXPECTED, "E_UNEXPECTED: unexpected failure"},
    {E_INVALIDARG, "E_INVALIDARG: an argument is invalid"},
    {E_ACCESSDENIED, "E_ACCESSDENIED: access denied"},
    {E_NOTIMPL, "E_NOTIMPL: not implemented"},
    {E_ABORT, "E_ABORT: operation aborted"},
    {E_NOINTERFACE, "E_NOINTERFACE: no such interface"},
    {E_OUTOFMEMORY, "E_OUTOFMEMORY: out of memory"},
    {E_PENDING, "E_PENDING: not yet answered"},
    {E_NOT_FOUND, "E_NOT_FOUND: element not found"},
    {KOS_E_DISK_FULL, "KOS_E_DISK_FULL: no disk space for a cache entry"},
    {KOS_E_ARCHIVE_FULL, "KOS_E_ARCHIVE_FULL: a cache archive is full"},
    {KOS_E_TASK_START_RUNNING, "KOS_E_TASK_START_RUNNING: wait asked while tasks are starting"},
    {KOS_E_WRONG_KIND, "KOS_E_WRONG_KIND: a value of another kind than asked"},
    {KOS_E_INDEX_OUT_OF_RANGE, "KOS_E_INDEX_OUT_OF_RANGE: index out of range"},
    {KOS_E_RSC_NOT_FOUND, "KOS_E_RSC_NOT_FOUND: entry missing from a resource archive"},
    {KOS_E_STG_NOT_FOUND, "KOS_E_STG_NOT_FOUND: no such storage file or element"},
    {KOS_E_STG_ACCESS_DENIED, "KOS_E_STG_ACCESS_DENIED: the storage or stream is open for reading"},
    {KOS_E_STG_LOCKED, "KOS_E_STG_LOCKED: another writer holds the storage file"},
    {KOS_E_STG_EXISTS, "KOS_E_STG_EXISTS: an element of the other kind has that name"},
    {KOS_E_STG_INVALID_NAME, "KOS_E_STG_INVALID_NAME: invalid element name"},
    {KOS_E_STG_CORRUPT, "KOS_E_STG_CORRUPT: the storage file is damaged"},
    {KOS_E_STG_REVERTED, "KOS_E_STG_REVERTED: the root storage was closed"},
    {KOS_E_BAD_RSC_BUNDLE, "KOS_E_BAD_RSC_BUNDLE: damaged resource bundle"},
    {KOS_E_TIMEOUT, "KOS_E_TIMEOUT: the wait timed out"},
    {KOS_E_POSSIBLE_DEADLOCK, "KOS_E_POSSIBLE_DEADLOCK: the thread holds the lock already"},
    {KOS_E_ALREADY_EXISTS, "KOS_E_ALREADY_EXISTS: the element exists already"},
    {KOS_S_EMPTY_LIST, "KOS_S_EMPTY_LIST: empty list accepted"},
};

}  // namespace

std::string KOSSysHRText(HRESULT iCode)
{
  char hex[16];
  // The cast gives negative codes their unsigned bit pattern: -1 prints as 0xFFFFFFFF. Ten
  // characters and the terminator fit in the 16 bytes.
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(iCode));
  std::string text;
  for (const Known& known : kKnown)
    if (known.code == iCode) text = known.text;
  if (text.empty()) {
    if (const int error = KOSErrnoFromHR(iCode); error != 0) {
      char buffer[256];
      // The returned pointer is used rather than buffer, since this form of strerror_r may return
      // a fixed string and leave buffer untouched.
      text = std::string("system error: ") + ::strerror_r(error, buffer, sizeof buffer);
    } else if ((static_cast<unsigned>(iCode) & 0xFFFF0000u) == static_cast<unsigned>(KOS_E_LOCKFILE_BASE)) {
      // The upper 16 bits identify the range and the lower 16 carry the error number, so the base
      // plus 13 reads "error 13".
      text = "KOS_E_LOCKFILE_BASE: a cache lock file did not open, error " + std::to_string(iCode & 0xFFFF);
    } else {
      text = std::string("Unknown error ") + hex;
      // Returns early because the code is already in the text and would otherwise appear twice.
      return text;
    }
  }
  // S_OK, for example, gives "S_OK: success (0x00000000)".
  return text + " (" + hex + ")";
}
