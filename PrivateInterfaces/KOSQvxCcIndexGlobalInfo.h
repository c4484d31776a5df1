#pragma once

#include <cstdint>

#include "KOSHResult.h"
#include "KOSUnicodeString.h"

class KOSPlxTextStream;
class KOSQvxCcDirPathsFixed;

// The only format version of the global information written or accepted.
inline constexpr std::int32_t KOSQvxCcCurrentInfoVersion = 1;

// The record of "CacheGlobalInformations.txt": which index generation and
// which journal are current. Its file holds the five fields in this order as
// Int, Size64, Int, Int, UInt64 items in the cache's byte order, nothing
// else. Callers hold "GlobalGuard.lck" (shared to read, exclusive to write);
// the file is replaced by a move, so a reader sees one whole record.
struct KOSQvxCcIndexGlobalInfo {
  std::int32_t VersionCache = KOSQvxCcCurrentInfoVersion;
  std::uint64_t CacheSize = 0;       // bytes of the streams the index holds
  std::int32_t NumSwitch = 0;        // the current IndexAndJournals<n>
  std::int32_t NumLog = 0;           // the current CumulLog_<n>.log
  std::uint64_t DeltaCurrentLog = 0; // always written 0

  // Reads iFixed's global information into ioInfo (opening up to 20 times;
  // then one abend record and the open failure, ioInfo unchanged). A version
  // other than 1 gives 0x80004005; a short file the stream's failure and one
  // "QVS_PIO2_10" record. 0x80004005 without iFixed.
  static HRESULT GetGlobalInformation(KOSQvxCcDirPathsFixed* iFixed, KOSQvxCcIndexGlobalInfo& ioInfo);
  // Writes iInfo as the whole content of iPath ("wb"), synced to the disk
  // before it is closed with iSync: the open failure or the stream's state.
  static HRESULT WriteGlobalInformation(const KOSUnicodeString& iPath, const KOSQvxCcIndexGlobalInfo& iInfo,
                                        bool iSync = false);
  // Writes the text dump of the file at iPath to ioText, whatever could be
  // read (unread 32-bit fields -1, 64-bit ones 0), then flushes; the result
  // of the open or the read, which the dump's "hr" line shows.
  static HRESULT DumpGlobalInformation(const KOSUnicodeString& iPath, KOSPlxTextStream& ioText);
};
