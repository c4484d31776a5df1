/*
 * Helpers around the cache: translation between long and short cache URLs, stream sizes, parsing
 * of a '#'-separated text of cache values, and checking and deleting a Tagdb index on disk. The
 * index functions share one file layout: the root file holds a version that names a control file,
 * and the control file lists a version for each node file. StoreFile reads those integers, while
 * ControlPath and NodePath build the names, so that checking and deleting agree on them. A
 * function installed with SetSizeComputer replaces the stream manager in both size queries.
 */
#include "KOSQvxPowerIOUtilsPrivate.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "KOSEnv.h"
#include "KOSFile.h"
#include "KOSNuxTraceMessage.h"
#include "KOSQvsXmlTraces.h"
#include "KOSQvxBase64Converter.h"
#include "KOSQvxIncidentCollectorFactory.h"
#include "KOSQvxPowerIOEnv.h"
#include "KOSSysFile.h"
#include "KOSUuid.h"
#include "KOSVVSUrlAndStreamManager.h"
#include "KOSZipWriter.h"

namespace {

// Process-wide and atomic, so it can be swapped while other threads ask for sizes. Each query
// loads it once and works with that copy; null means the stream manager is asked.
std::atomic<KOSQvxPowerIOUtilsPrivate::SizeComputer> sSizeComputer{nullptr};

std::string Prefix() { return KOSQvxPowerIOEnv::GetProtocolName().ConvertToUTF8() + ":///"; }

// One "Info" node of the XML trace, written only while it is active.
void Note(const char* iTag, const std::string& iText)
{
  if (!KOSQvsXmlTraces::IsActive()) return;
  KOSQvsXmlTraces::GetQvsXmlTracer(iTag, "Info", InfoMessage(), 0, "QVS") << KOSUnicodeString(iText)
                                                                           << EndXmlMessage;
}

// Tagdb writes its integers little-endian, byte-swapped under "tagdbForceSwap".
bool Swapped()
{
  // The presence of the variable decides, not its value, and it is looked up once per process, so
  // one run never mixes byte orders.
  static const bool sSwap = KOSGetEnv("tagdbForceSwap") != nullptr;
  return sSwap;
}

// A whole file opened for reading; its integers in Tagdb's byte order.
class StoreFile {
 public:
  explicit StoreFile(const std::string& iPath)
  {
    // A failed open is always stored as -1, the one value that IsOpen, Read and Close test for.
    if (KOSSysFileOpen(iPath.c_str(), KOSSysFileMode::Read, _fd) != 0) _fd = -1;
    // An unknown size counts as 0. Left then goes negative after the first read, so callers that
    // compare a count with it refuse the file.
    if (_fd >= 0 && KOSSysFileSize(_fd, _size) != 0) _size = 0;
  }
  ~StoreFile() { Close(); }
  // A copy would hold the same descriptor and close it a second time.
  StoreFile(const StoreFile&) = delete;
  StoreFile& operator=(const StoreFile&) = delete;

  bool IsOpen() const { return _fd >= 0; }
  void Close()
  {
    if (_fd >= 0) KOSSysFileClose(_fd);
    // Resetting the descriptor makes a second Close harmless, which the destructor relies on after
    // an explicit one.
    _fd = -1;
  }
  // Bytes not yet read, from the size taken at opening. Callers use it to test a stored count
  // before looping on it.
  std::int64_t Left() const { return _size - _read; }
  template <class T>
  bool Read(T& oValue)
  {
    // T must be an integer of at most 8 bytes, since the value is gathered in 64 bits. A short
    // read returns false and leaves oValue and the position count as they were.
    unsigned char bytes[sizeof(T)];
    if (_fd < 0 || KOSSysFileRead(_fd, bytes, sizeof bytes) != static_cast<std::int64_t>(sizeof bytes)) return false;
    _read += static_cast<std::int64_t>(sizeof bytes);
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
      // Building the value by shifts makes it independent of the host's byte order. The bytes 01
      // 02 00 00 give 1 + 2 * 256 = 513, or 0x01020000 when swapped.
      const std::size_t at = Swapped() ? sizeof bytes - 1 - i : i;
      bits |= std::uint64_t(bytes[at]) << (8 * i);
    }
    // Narrowing to a signed T brings negative values back: four bytes FF become 4294967295 in bits
    // and -1 as a 32-bit integer.
    oValue = static_cast<T>(bits);
    return true;
  }

 private:
  int _fd = -1;
  std::int64_t _size = 0;
  std::int64_t _read = 0;
};

bool Exists(const std::string& iPath) { return KOSFileAccess(iPath, 0) == 0; }

std::string ControlPath(const std::string& iStore, std::int32_t iVersion)
{
  return iStore + "-x-" + std::to_string(iVersion);
}

std::string NodePath(const std::string& iStore, std::int64_t iNode, std::int32_t iVersion)
{
  return iStore + "-" + std::to_string(iNode) + "-" + std::to_string(iVersion);
}

}  // namespace

HRESULT KOSQvxPowerIOUtilsPrivate::FromPWUrlToUrlIndex(const KOSUnicodeString& iLong, KOSUnicodeString& oShort)
{
  const std::string text = iLong.ConvertToUTF8();
  std::string rest = text.size() > 6 ? text.substr(6) : std::string();
  rest = rest.substr(0, rest.find('.'));
  const std::size_t slash = rest.rfind('/');
  std::string result = slash == std::string::npos ? std::string() : rest.substr(0, slash + 1);
  if (const std::size_t hash = rest.find('#'); hash != std::string::npos) result += rest.substr(hash);
  oShort = KOSUnicodeString(result);
  return S_OK;
}

HRESULT KOSQvxPowerIOUtilsPrivate::FromUrlIndexToUrlPW(const KOSUnicodeString& iShort,
                                                       const KOSQvxStreamId& iStreamId, KOSUnicodeString& oLong)
{
  const std::string prefix = Prefix();
  const std::string text = iShort.ConvertToUTF8();
  // Text that already holds the prefix is taken as a long URL and handed back unchanged; S_FALSE
  // tells the caller that the stream id was not used.
  if (text.find(prefix) != std::string::npos) {
    oLong = iShort;
    return S_FALSE;
  }
  std::string base64;
  KOSQvxBase64Converter::BytesToBase64String(iStreamId.GetBytes(), KOSQvxStreamId::kSize, base64);
  // A slash inside the id would look like a path separator, and FromPWUrlToUrlIndex, which cuts at
  // the last slash, would keep a piece of the id.
  for (char& c : base64)
    if (c == '/') c = '_';
  const std::size_t hash = text.find('#');
  // The id goes before the '#' part, and the first path segment is repeated after a dot:
  // "D1/D2/#3" with id B becomes the prefix followed by "D1/D2/B#3.D1". Without a slash the whole
  // short text serves as the suffix.
  std::string result = prefix + text.substr(0, hash) + base64;
  if (hash != std::string::npos) result += text.substr(hash);
  result += "." + text.substr(0, text.find('/'));
  oLong = KOSUnicodeString(result);
  return S_OK;
}

HRESULT KOSQvxPowerIOUtilsPrivate::DeleteStreamFromPWEntry(const KOSUnicodeString& iShort,
                                                           const KOSQvxStreamId& iStreamId)
{
  KOSUnicodeString longText;
  // The result needs no test: S_OK and S_FALSE both leave a usable long URL.
  FromUrlIndexToUrlPW(iShort, iStreamId, longText);
  KOSVVSUrl url;
  KOSVVSUrl::BuildFromString(longText, url);
  HRESULT hr = KOSVVSFileDescriptionServices::DeleteFileDescription(url);
  // Only E_INVALIDARG leads to this second attempt; any other failure of the deletion stands.
  if (hr == E_INVALIDARG) hr = KOSVVSUrlAndStreamManager::ReleaseURL(url);
  if (KOSQvsXmlTraces::IsActive())
    KOSQvsXmlTraces::GetQvsXmlTracer("Cache", "Info", InfoMessage(), 0, "QVS")
        << KOSUnicodeString("RemovingURL  ") << longText << KOSUnicodeString(" with status ")
        << static_cast<int>(hr) << EndXmlMessage;
  // Callers see one failure code, while the trace above has the precise one. Success codes such as
  // S_FALSE pass through.
  return FAILED(hr) ? E_FAIL : hr;
}

void KOSQvxPowerIOUtilsPrivate::SetSizeComputer(SizeComputer iComputer) { sSizeComputer.store(iComputer); }

HRESULT KOSQvxPowerIOUtilsPrivate::GetSizeOfStreamByte(const KOSVVSUrl& iUrl, std::int64_t& oBytes)
{
  if (const SizeComputer computer = sSizeComputer.load()) {
    KOSUnicodeString text = iUrl.ToUnicodeString();
    return computer(text, oBytes);
  }
  oBytes = 0;
  std::uint64_t bytes = 0;
  HRESULT hr = KOSVVSUrlAndStreamManager::GetSizeOfAWStream(iUrl, bytes);
  if (FAILED(hr)) {
    std::vector<KOSVVSStreamSizes> sizes;
    hr = KOSVVSUrlAndStreamManager::GetSizeOfStreams({iUrl}, sizes);
    bytes = sizes.empty() ? 0 : sizes[0].GetStreamSizeByte();
    // The result stored for the stream itself replaces that of the call as a whole, which can
    // succeed even though this one stream has no size.
    if (!sizes.empty()) hr = sizes[0].GetResult();
  }
  if (SUCCEEDED(hr)) {
    // Above 2^63 - 1 the cast would turn the size negative. oBytes is still 0 here.
    if (bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return E_FAIL;
    oBytes = static_cast<std::int64_t>(bytes);
  }
  return hr;
}

HRESULT KOSQvxPowerIOUtilsPrivate::GetSizeOfStreamKByte(const KOSVVSUrl& iUrl, std::uint32_t& oKB)
{
  std::uint64_t kilobytes = 0;
  HRESULT hr = S_OK;
  if (const SizeComputer computer = sSizeComputer.load()) {
    KOSUnicodeString text = iUrl.ToUnicodeString();
    std::int64_t bytes = 0;
    hr = computer(text, bytes);
    if (FAILED(hr)) return hr;
    // A negative size cast to unsigned would become a huge one, so it is refused before the
    // conversion.
    if (bytes < 0) return E_FAIL;
    kilobytes = VVS::Byte2Kbyte(static_cast<std::uint64_t>(bytes));
  } else {
    oKB = 0;
    std::vector<KOSVVSStreamSizes> sizes;
    hr = KOSVVSUrlAndStreamManager::GetSizeOfStreams({iUrl}, sizes);
    if (!sizes.empty()) {
      hr = sizes[0].GetResult();
      kilobytes = sizes[0].GetStreamSize();
    }
    if (FAILED(hr)) return hr;
  }
  // A size that does not fit the answer is refused rather than cut.
  if (kilobytes > std::numeric_limits<std::uint32_t>::max()) return E_FAIL;
  oKB = static_cast<std::uint32_t>(kilobytes);
  return hr;
}

HRESULT KOSQvxPowerIOUtilsPrivate::GetCacheVersion(std::uint32_t& oVersion)
{
  oVersion = KOSQvxPowerIOEnv::IsNewPowerIOActive() ? 24u : 21u;
  return S_OK;
}

HRESULT KOSQvxPowerIOUtilsPrivate::InitValues(const KOSUnicodeString& iText, std::uint64_t& oSizeKB, bool& oClosed,
                                              std::uint32_t& oVersion, std::uint32_t& oReservedLsIds)
{
  // Empty text stands for a cache with no saved values: it is closed, has size 0 and takes the
  // current version. Text that is present but incomplete starts from other defaults, with the
  // cache not closed and version 0.
  if (iText.IsEmpty()) {
    oSizeKB = 0;
    oClosed = true;
    GetCacheVersion(oVersion);
    oReservedLsIds = 0;
    return S_OK;
  }
  oSizeKB = 0;
  oClosed = false;
  oVersion = 0;
  oReservedLsIds = 0;
  const std::string text = iText.ConvertToUTF8();
  // Each field is read from its start; a field missing or not a number keeps its value.
  std::vector<std::string> fields;
  for (std::size_t from = 0;;) {
    // At most four fields are cut; once three are stored the rest of the text is the fourth,
    // whatever '#' it contains. "12#24#3#1" gives size 12, version 24, 3 reserved ids and closed;
    // "12#24" leaves the last two at 0 and false.
    const std::size_t hash = fields.size() < 3 ? text.find('#', from) : std::string::npos;
    fields.push_back(text.substr(from, hash == std::string::npos ? std::string::npos : hash - from));
    if (hash == std::string::npos) break;
    from = hash + 1;
  }
  auto read = [&fields](std::size_t iField, auto& oValue) {
    if (iField >= fields.size()) return;
    KOSUnicodeString(fields[iField]).ConvertToNum(oValue, "%u");
  };
  read(0, oSizeKB);
  read(1, oVersion);
  read(2, oReservedLsIds);
  std::uint32_t closed = 0;
  read(3, closed);
  oClosed = closed != 0;
  return S_OK;
}

HRESULT KOSQvxPowerIOUtilsPrivate::CreateIncidentError(const char* iMessageKey)
{
  // Reporting is best effort: without a collector or a key nothing is added, and the answer is
  // S_OK all the same.
  KOSIQvxIncidentCollector_var collector = KOSQvxIncidentCollectorFactory::GetIncidentCollector();
  if (collector && iMessageKey) {
    KOSIQvxIncidentCell_var cell;
    collector->AddIncidentWithText(iMessageKey, "KOSQvxCuteIOErrors", KOSErrorType(2), KOSString("CIO_GLOBAL_ERROR"),
                                   KOSUnicodeString(), cell);
  }
  return S_OK;
}

// Checks that the node files named by the index exist. For a store "S" whose root holds 7, the
// control file is "S-x-7"; a count of 3 with versions 2, -1 and 5 requires "S-0-2" and "S-2-5". If
// the root cannot be read or the control file cannot be opened, the directory is scanned instead.
// A control file that opens but ends too early is an error and does not lead to the scan.
HRESULT KOSQvxPowerIOUtilsPrivate::CheckTagdbIndices(const KOSUnicodeString& iDir, const KOSUnicodeString& iName)
{
  const std::string name = iName.ConvertToUTF8();
  const std::string store = KOSMakePath(iDir.ConvertToUTF8(), name);
  bool scan = false;
  std::int32_t version = 0;
  {
    StoreFile root(store);
    if (!root.IsOpen()) {
      Note("CacheWARNING", "problem when accessing in file" + store);
      scan = true;
    } else if (!root.Read(version)) {
      Note("CacheWARNING", "problem when reading version in file" + store);
      scan = true;
    } else {
      Note("CacheWARNING", "fichier de controle : " + store + "-X-" + std::to_string(version));
    }
  }
  if (!scan) {
    const std::string controlPath = ControlPath(store, version);
    StoreFile control(controlPath);
    if (!control.IsOpen()) {
      scan = true;
    } else {
      std::int64_t count = 0;
      if (!control.Read(count)) {
        Note("CacheWARNING", "problem when reading number of index files in control file : " + controlPath);
        return E_FAIL;
      }
      Note("CacheWARNING", "nombre de fichiers d'index pour " + controlPath + " = " + std::to_string(count));
      // A count that the file cannot hold is damage, found before any read.
      if (count < 0 || count > control.Left() / 4) return E_FAIL;
      for (std::int64_t i = 0; i < count; ++i) {
        std::int32_t nodeVersion = 0;
        if (!control.Read(nodeVersion)) return E_FAIL;
        if (nodeVersion < 0) continue;  // a freed node: Tagdb keeps no file for it
        if (!Exists(NodePath(store, i, nodeVersion))) return E_FAIL;
      }
      return S_OK;
    }
  }
  // No readable root or control file: only a directory without node files is sound.
  KOSDirectoryReader reader;
  // A directory that cannot be opened counts as having no stray node files.
  if (FAILED(reader.Open(iDir.ConvertToUTF8()))) return S_OK;
  for (std::string entry; reader.Next(entry) == S_OK;) {
    if (entry == "." || entry == "..") continue;
    // Node and control names both hold the store name and a dash, so either kind left without its
    // root is caught here. The root file alone has no dash added to its name and does not count.
    if (entry.find(name) != std::string::npos && entry.find('-') != std::string::npos) {
      Note("CacheWARNING", "Problem: file present : " + entry + " while not attended ");
      return E_FAIL;
    }
  }
  return S_OK;
}

// S_OK means the directory is empty or cannot be opened; S_FALSE means it has at least one entry.
// Both are success codes, so the caller must compare the value and not use SUCCEEDED.
HRESULT KOSQvxPowerIOUtilsPrivate::IsIndexNew(const KOSUnicodeString& iDir)
{
  KOSDirectoryReader reader;
  if (FAILED(reader.Open(iDir.ConvertToUTF8()))) return S_OK;
  for (std::string entry; reader.Next(entry) == S_OK;)
    if (entry != "." && entry != "..") return S_FALSE;
  return S_OK;
}

// Deletes from the root down, reading each file before removing it: the root's version names the
// control file, and the control file names the nodes. The answer is S_OK on every path, including
// when there was no index to delete.
HRESULT KOSQvxPowerIOUtilsPrivate::DeleteIndex(const KOSUnicodeString& iPath)
{
  const std::string store = iPath.ConvertToUTF8();
  std::int32_t version = 0;
  bool rootRead = false;
  {
    StoreFile root(store);
    // Read inside its own scope so that the root file is closed again before it is removed.
    rootRead = root.IsOpen() && root.Read(version);
  }
  KOSSysFileRemove(store.c_str());
  Note("CacheWARNING", "ZynLookup main file deleted : " + store);
  if (!rootRead) return S_OK;
  const std::string controlPath = ControlPath(store, version);
  StoreFile control(controlPath);
  if (!control.IsOpen()) return S_OK;
  std::int64_t count = 0;
  // A count that the file cannot hold skips the node loop, but the control file is still removed
  // below.
  if (control.Read(count) && count >= 0 && count <= control.Left() / 4) {
    for (std::int64_t i = 0; i < count; ++i) {
      std::int32_t nodeVersion = 0;
      if (!control.Read(nodeVersion)) break;
      const std::string node = NodePath(store, i, nodeVersion);
      KOSSysFileRemove(node.c_str());
      Note("CacheWARNING", "ZynLookup Node File deleted : " + node);
    }
  }
  // Closed by hand because some platforms refuse to remove a file that is still open.
  control.Close();
  KOSSysFileRemove(controlPath.c_str());
  Note("CacheWARNING", "ZynLookup control File deleted : " + controlPath);
  return S_OK;
}

HRESULT KOSQvxPowerIOUtilsPrivate::ZipDirectory(const KOSUnicodeString& iDir)
{
  const std::string dir = iDir.ConvertToUTF8();
  if (dir.empty() || !Exists(dir)) return E_FAIL;
  std::string parent, name;
  if (FAILED(KOSSplitPath(dir, parent, name))) return E_FAIL;
  KOSZipWriter zip;
  const std::string target = KOSMakePath(parent, KOSUuid().ConvertToString().ConvertToUTF8() + ".zip");
  if (SUCCEEDED(zip.Create(target)) && SUCCEEDED(zip.AddDirectory(dir, name))) zip.Close();
  return E_FAIL;
}
