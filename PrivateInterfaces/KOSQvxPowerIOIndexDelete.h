#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "KOSHResult.h"
#include "KOSUnicodeString.h"

class KOSQvxPowerIOIndexDeleteIterator;

// The clean candidates of the single-process engine: pairs of a score and a
// 32-byte stream identifier (copied in), handed out lowest score first.
// In memory only; used under the caching business logic's serialisation.
class KOSQvxPowerIOIndexDelete {
 public:
  virtual ~KOSQvxPowerIOIndexDelete();
  // 0 when a candidate with exactly that score is held.
  virtual HRESULT FindScore(double iScore) = 0;
  // 0 on success.
  virtual HRESULT Insert(double iScore, const std::uint8_t* iId) = 0;
  virtual HRESULT DeleteEntry(double iScore, const std::uint8_t* iId) = 0;
  virtual HRESULT Flush() = 0;
  // A new iterator (the caller deletes it, before the index) into *oIter; 0.
  virtual HRESULT GetIterator(KOSQvxPowerIOIndexDeleteIterator** oIter) = 0;

  // The index the engine uses: the memory index on iPath when
  // "KOSQvxPowerIOIndexDelete_OldImpl" is set, else the default one (which
  // ignores the path). Null when it cannot be allocated.
  static KOSQvxPowerIOIndexDelete* _NewIndexDelete(const KOSUnicodeString& iPath);
};

// A walk over the candidates: Next before the first Get; Next answers
// non-zero when no candidate is left. After DeleteCurrent, the next Next
// lands on the candidate that followed the removed one.
class KOSQvxPowerIOIndexDeleteIterator {
 public:
  virtual ~KOSQvxPowerIOIndexDeleteIterator();
  virtual HRESULT Get(double& oScore, const std::uint8_t** oId) = 0;
  // Removes the current candidate from the index the iterator came from.
  virtual HRESULT DeleteCurrent() = 0;
  virtual HRESULT Next() = 0;
};

// A stream identifier with its hash, computed once (0: not yet).
struct KOSQvxSHAToDelete {
  std::uint8_t bytes[32] = {};
  mutable std::uint32_t hash = 0;

  KOSQvxSHAToDelete() = default;
  explicit KOSQvxSHAToDelete(const std::uint8_t* iId);
  std::uint32_t Hash() const;
  friend bool operator==(const KOSQvxSHAToDelete& a, const KOSQvxSHAToDelete& b);
};

// The default index: a hash set of candidates by identifier; constant-time
// insertion and removal, one sort when an iterator is made. Its iterators
// walk a snapshot (identifiers only, scores read as 0), so they stay valid
// while the index changes. It never reports a score as held.
class KOSQvxPowerIOIndexDeleteImpl final : public KOSQvxPowerIOIndexDelete {
 public:
  HRESULT FindScore(double iScore) override;
  // Replaces the candidate of the same identifier.
  HRESULT Insert(double iScore, const std::uint8_t* iId) override;
  // Removes the candidate of that identifier, whatever its score.
  HRESULT DeleteEntry(double iScore, const std::uint8_t* iId) override;
  HRESULT Flush() override;
  // E_FAIL and a null iterator when it cannot be allocated.
  HRESULT GetIterator(KOSQvxPowerIOIndexDeleteIterator** oIter) override;

  int Size() const { return static_cast<int>(_candidates.size()); }

 private:
  struct ShaHash {
    std::size_t operator()(const KOSQvxSHAToDelete& iSha) const { return iSha.Hash(); }
  };
  std::unordered_map<KOSQvxSHAToDelete, double, ShaHash> _candidates;  // identifier -> score
};

// The older index: an array in ascending score order beside the set of the
// scores it holds (scores are unique in it), which can dump itself when
// "QVX_POWER_IO_DEBUG" is set. Its iterators walk the live array: only
// their own DeleteCurrent may change it while one is in use.
class KOSQvxPowerIOMemoryCacheImpl final : public KOSQvxPowerIOIndexDelete {
 public:
  // Dumps go to iPath + a new UUID + "_" + the dump counter.
  explicit KOSQvxPowerIOMemoryCacheImpl(const KOSUnicodeString& iPath);

  // 0 when held, else E_FAIL.
  HRESULT FindScore(double iScore) override;
  // E_FAIL when the score is held already (nothing changes).
  HRESULT Insert(double iScore, const std::uint8_t* iId) override;
  // E_FAIL when the score is not held; the identifier is not looked at.
  HRESULT DeleteEntry(double iScore, const std::uint8_t* iId) override;
  // Counts the call and, with the debug switch, appends the candidates to
  // the dump file (a file that cannot be opened is skipped). 0.
  HRESULT Flush() override;
  HRESULT GetIterator(KOSQvxPowerIOIndexDeleteIterator** oIter) override;

  int Size() const { return static_cast<int>(_entries.size()); }
  int ScoreCount() const { return static_cast<int>(_scores.size()); }

 private:
  friend class KOSQvxPowerIOMemoryCacheIterator;
  struct Entry {
    double _score;
    std::uint8_t id[32];
  };
  // The position of the first entry whose score is above iScore.
  std::size_t _UpperBound(double iScore) const;
  void _RemoveAt(std::size_t iPosition);

  std::string _dumpBase;
  std::vector<Entry> _entries;         // ascending _score
  std::unordered_set<double> _scores;  // the scores held
};
