#pragma once

#include "KOSHashTable.h"
#include "KOSQvxExport.h"

// A hash table from key pointers to value pointers; keys are compared by
// address. The table owns its (key, value) pairs, not what they point to.
// It cannot be copied: a copy would free the pairs twice. Not thread-safe.
class KOSQVX_EXPORT KOSHashObject : public KOSHashTable {
 public:
  explicit KOSHashObject(int iSize = 200);
  ~KOSHashObject() override;
  KOSHashObject(const KOSHashObject&) = delete;
  KOSHashObject& operator=(const KOSHashObject&) = delete;

  // 1 when iKey is null (nothing is inserted) or when the pair was added;
  // 0 when iKey is already there (the new pair is discarded, the old value
  // stays).
  int Insert(void* iKey, void* iValue);
  // 0 for a null key; 2 when iKey is there (its value is replaced);
  // otherwise what Insert answers.
  int Put(void* iKey, void* iValue);
  // The value of iKey, or null (also for a null key).
  void* Get(void* iKey) const;
  // Takes iKey's pair out and returns its value, or null.
  void* RemoveValue(void* iKey);

  // Puts the iteration at the first pair.
  void Begin();
  // 1 with the next pair in oKey and oValue; 0 at the end or before Begin.
  // Changing the table restarts nothing: call Begin again after a change.
  int Next(void*& oKey, void*& oValue);

  // Frees every pair and empties the table.
  void RemoveAll();

 private:
  KOSHashTableIterator* _iterator = nullptr;  // made by the first Begin
};
