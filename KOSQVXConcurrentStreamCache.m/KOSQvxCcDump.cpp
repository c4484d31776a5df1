/*
 * Turns the cache's binary files into readable text. A dumper takes a source and a target path and
 * reports failure through its int result; those for binary lists go through Dump, which opens both
 * and runs a lambda on them. DumpAllFiles resolves the two directories, refuses a dump directory
 * inside the cache, and lets Walk visit the cache, pick the dumper by file name and add up the
 * failures. The list loops read until the stream fails, as the lists have no overall count.
 */
#include "KOSQvxCcDump.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

#include "KOSFile.h"
#include "KOSPlxTextStream.h"
#include "KOSQvxCcDumpers.h"
#include "KOSQvxCcIndexGlobalInfo.h"
#include "KOSQvxCcJournalReader.h"
#include "KOSQvxCcStreamEntry.h"
#include "KOSQvxCcTagdbMgr.h"
#include "KOSQvxStreamId.h"
#include "KOSVvsCacheUtil.h"
#include "KOSWPlxBinaryStream.h"

namespace {

const char* const kCannotOpen = "FAILED TO CREATE BINSTREAM \n";

bool OpenSource(const char* iPath, KOSWPlxBinaryStream& oStream)
{
  KOSIPlxBinaryStream* raw = nullptr;
  if (FAILED(KOSWPlxBinaryStream::CreateFileStream(KOSUnicodeString(iPath), "rb", raw))) return false;
  oStream.Reset(raw);
  oStream.SetEndianness(KOSPlxEndiannessExplicit);
  return true;
}

std::int64_t BytesLeft(KOSWPlxBinaryStream& ioStream)
{
  std::int64_t size = 0, position = 0;
  // An unreadable size or position counts as nothing left, so DumpEntries then prints no ids.
  if (FAILED(ioStream.Get()->GetSize(size)) || FAILED(ioStream.Get()->GetPosition(position))) return 0;
  return size > position ? size - position : 0;
}

// Opens the target, runs iWrite on it (with the source stream, or null when
// the source does not open), flushes: the dumper's result.
template <typename Write>
int Dump(const char* iSource, const char* iTarget, Write iWrite)
{
  if (!iSource || !iTarget) return 1;
  KOSPlxTextStream text;
  // The target is opened before the source, so a missing source still leaves a text file and
  // returns 0; only a null path or a failure on the target gives 1.
  if (FAILED(text.Open(iTarget))) return 1;
  KOSWPlxBinaryStream stream;
  iWrite(OpenSource(iSource, stream) ? &stream : nullptr, text);
  return FAILED(text.flush()) ? 1 : 0;
}

// The entry ids of one side of an archive record, three to a line.
bool DumpEntries(KOSWPlxBinaryStream& ioStream, KOSPlxTextStream& ioText, const char* iCountName,
                 const char* iSizeName)
{
  std::int32_t count = 0;
  std::uint64_t size = 0;
  ioStream.ReadInt(count);
  if (FAILED(ioStream.ReadSize64(size))) return false;
  ioText << "    " << iCountName << "=" << static_cast<int>(count) << " " << iSizeName << "="
         << static_cast<long long>(static_cast<std::int64_t>(size)) << "\n"
         << "    ";
  // Bounded by the bytes there, so a damaged count reads nothing that is not.
  const std::int64_t readable = BytesLeft(ioStream) / 32;
  // A count of 5 with 96 bytes left makes readable 3: three ids are printed and the result is
  // false, so the caller stops. A negative count prints none and also returns false, as n is then
  // 0.
  const std::int64_t n = count < 0 ? 0 : std::min<std::int64_t>(count, readable);
  for (std::int64_t i = 1; i <= n; ++i) {
    KOSFVSArchiveEntryId id;
    if (FAILED(ioStream.ReadBytes(id.bytes, sizeof id.bytes))) return false;
    // The line breaks after every third id but not after the last: with 6 ids, only after the
    // third.
    ioText << id.ConvertToString() << (i % 3 == 0 && i != count ? "\n    " : " ");
  }
  ioText << "\n";
  return n == count;
}

// iRelative's dump name ("/" to "_"), empty when it cannot be one name.
std::string DumpName(const std::string& iRelative)
{
  std::string name = iRelative;
  for (char& c : name)
    if (c == '/') c = '_';
  // IndexAndJournals2/Index/PrimaryIndex becomes IndexAndJournals2_Index_PrimaryIndex, so the
  // dumps fit in one flat directory. Source counts a name over NAME_MAX as failed.
  return name.size() > NAME_MAX ? std::string() : name;
}

bool IsKind(const std::string& iPath, mode_t iKind)
{
  struct stat info {};
  // lstat looks at a link itself, so a link matches neither a directory nor a regular file.
  return ::lstat(iPath.c_str(), &info) == 0 && (info.st_mode & S_IFMT) == iKind;
}

// The names of iDir's entries (none when it is not a real directory).
std::vector<std::string> Entries(const std::string& iDir)
{
  std::vector<std::string> names;
  if (!IsKind(iDir, S_IFDIR)) return names;
  DIR* dir = ::opendir(iDir.c_str());
  if (!dir) return names;
  while (const dirent* e = ::readdir(dir)) {
    // Copied, because the next readdir may overwrite the entry.
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

bool StartsWith(const std::string& iText, const char* iPrefix) { return iText.rfind(iPrefix, 0) == 0; }

// Visits one cache directory and writes the dumps into another. Sources are given relative to the
// cache, and a failure, a missing source included, adds to _failed without stopping the walk.
class Walk {
 public:
  Walk(std::string iCacheDir, std::string iDumpDir) : _cache(std::move(iCacheDir)), _dump(std::move(iDumpDir)) {}

  // Dumps the source at iRelative (below the cache) with iDumper; every
  // directory on its way must be a real one and the source a regular file,
  // or it counts as missing.
  void Source(const std::string& iRelative, int (*iDumper)(const char*, const char*))
  {
    const std::string name = DumpName(iRelative);
    if (name.empty() || !_Reachable(iRelative)) {
      ++_failed;
      return;
    }
    const std::string source = KOSMakePath(_cache, iRelative), target = KOSMakePath(_dump, name);
    // The result is added as a number, so a dumper must return 0 for success and 1 for a failure
    // to be counted once.
    _failed += static_cast<std::uint32_t>(iDumper(source.c_str(), target.c_str()));
  }

  void Generation(const std::string& iName)
  {
    // The fixed file names are tried whether or not they exist, so each absent one adds a failure,
    // while an absent list directory just yields no entries.
    Source(iName + "/Index/PrimaryIndex", KOSQvxCcDumpIndexFile);
    Source(iName + "/Index/SecondaryIndex", KOSQvxCcDumpIndexFile);
    for (const std::string& e : _EntriesOf(iName + "/DeletedUrls")) Source(iName + "/DeletedUrls/" + e, KOSQvxCcDumpStreamIdFile);
    Source(iName + "/LsidVsListOfUrlServers", KOSQvxCcDumpLsidVsStreams);
    Source(iName + "/CumulArchiveCacheUrl", KOSQvxCcDumpArchiveList);
    for (const std::string& e : _EntriesOf(iName + "/ProcessLsIds")) Source(iName + "/ProcessLsIds/" + e, KOSQvxCcDumpProcessLsIds);
    Source(iName + "/CacheUrlsToDel", KOSQvxCcDumpUrlsToDel);
  }

  void Run()
  {
    for (const std::string& name : Entries(_cache)) {
      // A prefix test, so any switch number matches, and so does a name with more behind it, such
      // as IndexAndJournals2TempoDirForCleaning.
      if (StartsWith(name, "IndexAndJournals")) Generation(name);
      else if (StartsWith(name, "OldFiles"))
        for (const std::string& e : _EntriesOf(name)) Source(name + "/" + e, KOSQvxCcDumpJournal);
      else if (StartsWith(name, "CumulLog")) Source(name, KOSQvxCcDumpJournal);
      else if (StartsWith(name, "CacheGlobalInformations.txt")) Source(name, KOSQvxCcDumpGlobalInfoFile);
    }
  }

  std::uint32_t Failed() const { return _failed; }

 private:
  std::vector<std::string> _EntriesOf(const std::string& iRelative) const
  {
    return _Reachable(iRelative, S_IFDIR) ? Entries(KOSMakePath(_cache, iRelative)) : std::vector<std::string>();
  }

  bool _Reachable(const std::string& iRelative, mode_t iKind = S_IFREG) const
  {
    std::string path = _cache;
    for (std::size_t from = 0;;) {
      // For a/b/c this checks a and a/b as real directories, then a/b/c for iKind. On the last
      // part slash is npos and substr takes the rest.
      const std::size_t slash = iRelative.find('/', from);
      path = KOSMakePath(path, iRelative.substr(from, slash - from));
      if (slash == std::string::npos) return IsKind(path, iKind);
      if (!IsKind(path, S_IFDIR)) return false;
      from = slash + 1;
    }
  }

  std::string _cache, _dump;
  std::uint32_t _failed = 0;
};

// iPath resolved, when it names a directory.
bool RealDirectory(const char* iPath, std::string& oReal)
{
  if (!iPath || !*iPath) return false;
  // realpath allocates its result, which is freed below once copied. With links resolved,
  // DumpAllFiles can compare the two directories as text.
  char* real = ::realpath(iPath, nullptr);
  if (!real) return false;
  oReal = real;
  std::free(real);
  struct stat info {};
  return ::stat(oReal.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

int KOSQvxCcDumpGlobalInfoFile(const char* iSource, const char* iTarget)
{
  // DumpGlobalInformation takes the path and not the stream, so the lambda does the same work when
  // the source did not open.
  return Dump(iSource, iTarget, [&](KOSWPlxBinaryStream*, KOSPlxTextStream& ioText) {
    KOSQvxCcIndexGlobalInfo::DumpGlobalInformation(KOSUnicodeString(iSource), ioText);
  });
}

int KOSQvxCcDumpStreamIdFile(const char* iSource, const char* iTarget)
{
  return Dump(iSource, iTarget, [](KOSWPlxBinaryStream* ioStream, KOSPlxTextStream& ioText) {
    if (!ioStream) {
      ioText << kCannotOpen;
      return;
    }
    for (;;) {
      KOSQvxStreamId id;
      id.ReadFromStream(*ioStream);
      // The state is tested before printing, so a last id cut short is not dumped.
      if (FAILED(ioStream->GetState())) return;
      ioText << id.DumpStreamId() << "\n";
    }
  });
}

int KOSQvxCcDumpUrlsToDel(const char* iSource, const char* iTarget)
{
  return Dump(iSource, iTarget, [](KOSWPlxBinaryStream* ioStream, KOSPlxTextStream& ioText) {
    if (!ioStream) {
      ioText << kCannotOpen;
      return;
    }
    KOSUnicodeString url;
    for (int i = 1; SUCCEEDED(ioStream->ReadString(url)); ++i) ioText << " PW#" << i << ": " << url << "\n";
  });
}

int KOSQvxCcDumpProcessLsIds(const char* iSource, const char* iTarget)
{
  return Dump(iSource, iTarget, [](KOSWPlxBinaryStream* ioStream, KOSPlxTextStream& ioText) {
    if (!ioStream) {
      ioText << kCannotOpen;
      return;
    }
    for (;;) {
      std::int32_t pid = 0;
      KOSUuid lsid = KOSUuid::Null();
      ioStream->ReadInt(pid);
      // Pairs come as WriteProcessLsIds stores them, process id first. The end of the file shows
      // up on this second read, before anything is printed.
      if (FAILED(ioStream->ReadUuid(lsid))) return;
      ioText << static_cast<int>(pid) << " : " << KOSQvxCcUuidToString(lsid) << "\n";
    }
  });
}

int KOSQvxCcDumpLsidVsStreams(const char* iSource, const char* iTarget)
{
  return Dump(iSource, iTarget, [](KOSWPlxBinaryStream* ioStream, KOSPlxTextStream& ioText) {
    if (!ioStream) return;
    for (int i = 1;; ++i) {
      KOSUuid lsid = KOSUuid::Null();
      std::uint32_t count = 0;
      if (FAILED(ioStream->ReadUuid(lsid)) || FAILED(ioStream->ReadSize(count))) return;
      ioText << "Lsid[" << i << "] : " << KOSQvxCcUuidToString(lsid) << " NbStreams=" << static_cast<long long>(count)
             << "\n";
      // The count is only an upper limit: the first failed read ends the dump, so a damaged count
      // stops at the end of the file.
      for (std::uint32_t k = 0; k < count; ++k) {
        KOSQvxStreamId id;
        id.ReadFromStream(*ioStream);
        if (FAILED(ioStream->GetState())) return;
        ioText << id.DumpStreamId() << "\n";
      }
    }
  });
}

int KOSQvxCcDumpArchiveList(const char* iSource, const char* iTarget)
{
  return Dump(iSource, iTarget, [](KOSWPlxBinaryStream* ioStream, KOSPlxTextStream& ioText) {
    if (!ioStream) return;
    for (int i = 1;; ++i) {
      KOSUnicodeString name, dir;
      if (FAILED(ioStream->ReadString(name))) return;
      ioStream->ReadString(dir);
      ioText << " AW#" << i << ": " << name << "/" << dir << "\n";
      // A record is name, directory, locked entries, unlocked entries. If either side fails, the
      // start of the next record is unknown, so the dump ends.
      if (!DumpEntries(*ioStream, ioText, "NbLocked", "LockSize") ||
          !DumpEntries(*ioStream, ioText, "NbUnlocked", "UnlockSize"))
        return;
    }
  });
}

int KOSQvxCcDumpIndexFile(const char* iSource, const char* iTarget)
{
  return Dump(iSource, iTarget, [&](KOSWPlxBinaryStream*, KOSPlxTextStream& ioText) {
    const std::string source = iSource;
    const std::size_t slash = source.rfind('/');
    // X/Index/PrimaryIndex splits into directory X/Index and store PrimaryIndex; a bare name uses
    // the current directory. Other store names leave the text empty.
    const std::string dir = slash == std::string::npos ? "." : source.substr(0, slash);
    const std::string name = slash == std::string::npos ? source : source.substr(slash + 1);
    if (name != "PrimaryIndex" && name != "SecondaryIndex") return;
    // Never committed: destroying the manager leaves the stores as they were.
    KOSQvxCcTagdbMgr index;
    if (FAILED(index.OpenExistingStore(KOSUnicodeString(dir), KOSUnicodeString(name)))) {
      ioText << "FAILED TO ACTIVATE INDEX\n";
      return;
    }
    if (name == "PrimaryIndex") index.DumpPrimaryIndex(ioText);
    else index.DumpSecondaryIndex(ioText);
  });
}

int KOSQvxCcDumpJournal(const char* iSource, const char* iTarget)
{
  if (!iSource || !iTarget) return 1;
  // The journal dumper appends: start from an empty target.
  {
    KOSPlxTextStream empty;
    if (FAILED(empty.Open(iTarget)) || FAILED(empty.Close())) return 1;
  }
  return KOSQvxCcDumpJournalFile(iSource, iTarget);
}

std::uint32_t DumpAllFiles(const char* iCacheDir, const char* iDirForDump)
{
  std::string cache, dump;
  if (!RealDirectory(iCacheDir, cache) || !RealDirectory(iDirForDump, dump)) return KOSQvxCcDumpRefused;
  // Dumped into the cache, a text would replace the binary file of its name.
  const std::string inside = cache.back() == '/' ? cache : cache + "/";
  // The closing slash in inside keeps neighbours apart: for the cache /a/cache, /a/cache/out is
  // refused but /a/cache2 is accepted.
  if (dump == cache || StartsWith(dump, inside.c_str())) return KOSQvxCcDumpRefused;
  Walk walk(cache, dump);
  walk.Run();
  return walk.Failed();
}
