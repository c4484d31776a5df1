#include "KOSQvxPowerIOIndexDelete.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "KOSEnv.h"
#include "KOSFatalCheck.h"
#include "KOSFile.h"
#include "KOSUuid.h"

KOSQvxPowerIOIndexDelete::~KOSQvxPowerIOIndexDelete() = default;
KOSQvxPowerIOIndexDeleteIterator::~KOSQvxPowerIOIndexDeleteIterator() = default;

KOSQvxPowerIOIndexDelete* KOSQvxPowerIOIndexDelete::_NewIndexDelete(const KOSUnicodeString& iPath)
{
  if (KOSGetEnv("KOSQvxPowerIOIndexDelete_OldImpl")) return new (std::nothrow) KOSQvxPowerIOMemoryCacheImpl(iPath);
  return new (std::nothrow) KOSQvxPowerIOIndexDeleteImpl;
}

// Identifiers ------------------------------------------------------------

KOSQvxSHAToDelete::KOSQvxSHAToDelete(const std::uint8_t* iId) { std::memcpy(bytes, iId, sizeof bytes); }

std::uint32_t KOSQvxSHAToDelete::Hash() const
{
  if (hash == 0) {
    std::uint32_t h = 0;
    for (std::uint8_t b : bytes) h = h * 37u + static_cast<std::uint32_t>(static_cast<std::int8_t>(b));
    hash = h & 0x7FFFFFFFu;
  }
  return hash;
}

bool operator==(const KOSQvxSHAToDelete& a, const KOSQvxSHAToDelete& b)
{
  return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

// Default index ----------------------------------------------------------

namespace {

// Walks the identifiers gathered when it was made; the index may change meanwhile.
class SnapshotIterator final : public KOSQvxPowerIOIndexDeleteIterator {
 public:
  SnapshotIterator(KOSQvxPowerIOIndexDelete& iIndex, std::vector<KOSQvxSHAToDelete> iIds)
      : _index(iIndex), _ids(std::move(iIds))
  {
  }
  HRESULT Get(double& oScore, const std::uint8_t** oId) override
  {
    if (!_Valid()) return E_FAIL;
    oScore = 0;
    if (oId) *oId = _ids[static_cast<std::size_t>(_position)].bytes;
    return S_OK;
  }
  HRESULT DeleteCurrent() override
  {
    if (!_Valid()) return E_FAIL;
    return _index.DeleteEntry(0, _ids[static_cast<std::size_t>(_position)].bytes);
  }
  HRESULT Next() override
  {
    if (_position < static_cast<long long>(_ids.size())) ++_position;
    return _position >= static_cast<long long>(_ids.size()) ? 1 : 0;
  }

 private:
  bool _Valid() const { return _position >= 0 && _position < static_cast<long long>(_ids.size()); }

  KOSQvxPowerIOIndexDelete& _index;
  std::vector<KOSQvxSHAToDelete> _ids;  // lowest score first
  long long _position = -1;
};

}  // namespace

HRESULT KOSQvxPowerIOIndexDeleteImpl::FindScore(double) { return S_FALSE; }

HRESULT KOSQvxPowerIOIndexDeleteImpl::Insert(double iScore, const std::uint8_t* iId)
{
  _candidates.insert_or_assign(KOSQvxSHAToDelete(iId), iScore);
  return S_OK;
}

HRESULT KOSQvxPowerIOIndexDeleteImpl::DeleteEntry(double, const std::uint8_t* iId)
{
  _candidates.erase(KOSQvxSHAToDelete(iId));
  return S_OK;
}

HRESULT KOSQvxPowerIOIndexDeleteImpl::Flush() { return S_OK; }

HRESULT KOSQvxPowerIOIndexDeleteImpl::GetIterator(KOSQvxPowerIOIndexDeleteIterator** oIter)
{
  KOS_FATAL_CHECK(oIter != NULL);
  std::vector<const std::pair<const KOSQvxSHAToDelete, double>*> pairs;
  pairs.reserve(_candidates.size());
  for (const auto& pair : _candidates) pairs.push_back(&pair);
  // Lowest score first; equal scores in identifier order, so a pass is the
  // same whatever the hash set's order.
  std::sort(pairs.begin(), pairs.end(), [](const auto* a, const auto* b) {
    if (a->second != b->second) return a->second < b->second;
    return std::memcmp(a->first.bytes, b->first.bytes, sizeof a->first.bytes) < 0;
  });
  std::vector<KOSQvxSHAToDelete> ids;
  ids.reserve(pairs.size());
  for (const auto* pair : pairs) ids.push_back(pair->first);
  *oIter = new (std::nothrow) SnapshotIterator(*this, std::move(ids));
  return *oIter ? S_OK : E_FAIL;
}

// Memory index -----------------------------------------------------------

namespace {

bool DebugOn()
{
  static const bool sOn = KOSGetEnv("QVX_POWER_IO_DEBUG") != nullptr;
  return sOn;
}

std::atomic<unsigned> gDumpCounter{0};

}  // namespace

// Walks the live array of its index.
class KOSQvxPowerIOMemoryCacheIterator final : public KOSQvxPowerIOIndexDeleteIterator {
 public:
  explicit KOSQvxPowerIOMemoryCacheIterator(KOSQvxPowerIOMemoryCacheImpl& iIndex) : _index(iIndex) {}

  HRESULT Get(double& oScore, const std::uint8_t** oId) override
  {
    if (!_Valid()) return E_FAIL;
    const auto& entry = _index._entries[static_cast<std::size_t>(_position)];
    oScore = entry._score;
    if (oId) *oId = entry.id;
    return S_OK;
  }
  HRESULT DeleteCurrent() override
  {
    if (!_Valid()) KOSFatalCheckFailed("pMyCell != NULL", __FILE__, __LINE__);
    _index._RemoveAt(static_cast<std::size_t>(_position));
    --_position;
    return S_OK;
  }
  HRESULT Next() override
  {
    const long long size = static_cast<long long>(_index._entries.size());
    if (_position == -1) {
      _position = 0;
      return size == 0 ? 1 : 0;
    }
    if (!_Valid()) return E_FAIL;
    ++_position;
    return _position >= size ? 1 : 0;
  }

 private:
  bool _Valid() const { return _position >= 0 && _position < static_cast<long long>(_index._entries.size()); }

  KOSQvxPowerIOMemoryCacheImpl& _index;
  long long _position = -1;
};

KOSQvxPowerIOMemoryCacheImpl::KOSQvxPowerIOMemoryCacheImpl(const KOSUnicodeString& iPath)
    : _dumpBase(iPath.ConvertToUTF8() + KOSUuid().ToString() + "_")
{
}

std::size_t KOSQvxPowerIOMemoryCacheImpl::_UpperBound(double iScore) const
{
  return static_cast<std::size_t>(
      std::upper_bound(_entries.begin(), _entries.end(), iScore,
                       [](double iValue, const Entry& iEntry) { return iValue < iEntry._score; }) -
      _entries.begin());
}

void KOSQvxPowerIOMemoryCacheImpl::_RemoveAt(std::size_t iPosition)
{
  _scores.erase(_entries[iPosition]._score);
  _entries.erase(_entries.begin() + static_cast<std::ptrdiff_t>(iPosition));
}

HRESULT KOSQvxPowerIOMemoryCacheImpl::FindScore(double iScore) { return _scores.count(iScore) ? S_OK : E_FAIL; }

HRESULT KOSQvxPowerIOMemoryCacheImpl::Insert(double iScore, const std::uint8_t* iId)
{
  if (_scores.count(iScore)) return E_FAIL;
  Entry entry;
  entry._score = iScore;
  std::memcpy(entry.id, iId, sizeof entry.id);
  const std::size_t at = _UpperBound(iScore);
  try {
    _entries.insert(_entries.begin() + static_cast<std::ptrdiff_t>(at), entry);
    _scores.insert(iScore);
  } catch (const std::bad_alloc&) {
    // No room: the array and the scores stay as they were.
    if (_entries.size() > _scores.size()) _entries.erase(_entries.begin() + static_cast<std::ptrdiff_t>(at));
    return E_FAIL;
  }
  return S_OK;
}

HRESULT KOSQvxPowerIOMemoryCacheImpl::DeleteEntry(double iKey, const std::uint8_t*)
{
  if (!_scores.count(iKey)) return E_FAIL;
  const std::size_t above = _UpperBound(iKey);
  const long long pos = above > 0 && _entries[above - 1]._score == iKey ? static_cast<long long>(above) - 1 : -1;
  KOS_FATAL_CHECK(pos>=0);
  const Entry* pEntry = &_entries[static_cast<std::size_t>(pos)];
  KOS_FATAL_CHECK((pEntry != NULL)&&(pEntry->_score == iKey));
  _RemoveAt(static_cast<std::size_t>(pos));
  return S_OK;
}

HRESULT KOSQvxPowerIOMemoryCacheImpl::GetIterator(KOSQvxPowerIOIndexDeleteIterator** oIter)
{
  KOS_FATAL_CHECK(oIter != NULL);
  *oIter = new KOSQvxPowerIOMemoryCacheIterator(*this);
  return S_OK;
}

HRESULT KOSQvxPowerIOMemoryCacheImpl::Flush()
{
  const unsigned counter = ++gDumpCounter;
  if (!DebugOn()) return S_OK;
  unsigned int file = 0;
  if (FAILED(KOSFOpen(_dumpBase + std::to_string(counter), "a", file, 0600))) return S_OK;
  char line[160];
  std::snprintf(line, sizeof line, "%d %d \n", Size(), ScoreCount());
  KOSFPuts(file, line);
  KOSQvxPowerIOMemoryCacheIterator iterator(*this);
  while (iterator.Next() == 0) {
    double score = 0;
    const std::uint8_t* sha = nullptr;
    KOS_FATAL_CHECK(SUCCEEDED(iterator.Get(score, &sha)));
    std::uint32_t w[8];
    for (int i = 0; i < 8; ++i)
      w[i] = static_cast<std::uint32_t>(sha[4 * i]) | static_cast<std::uint32_t>(sha[4 * i + 1]) << 8 |
             static_cast<std::uint32_t>(sha[4 * i + 2]) << 16 | static_cast<std::uint32_t>(sha[4 * i + 3]) << 24;
    std::snprintf(line, sizeof line, "%g %x_%x_%x_%x %x_%x_%x_%x \n", score, w[0], w[1], w[2], w[3], w[4], w[5],
                  w[6], w[7]);
    KOSFPuts(file, line);
  }
  KOSFClose(file);
  return S_OK;
}
