#pragma once

#include "KOSFatalCheck.h"
#include "KOSQvxExport.h"

class KOSQvxPowerIOCachingBusinessLogic;

// Holds one level of the caching business logic's cache transaction for its
// scope. A forced guard (iForce 1) opens or nests a level at once. A lazy one
// (0) nests when a transaction is open, otherwise waits for the next one that
// someone opens and joins it one level deeper, so that the transaction stays
// open until this guard ends; only one lazy guard waits at a time (a second
// one holds nothing). Outside the asynchronous master, or when the cache
// could not start, the guard holds nothing. Used on one thread.
class KOSQVX_EXPORT KOSQvxPowerIOAutoTransaction {
 public:
  explicit KOSQvxPowerIOAutoTransaction(unsigned char iForce = 1);
  ~KOSQvxPowerIOAutoTransaction();
  KOSQvxPowerIOAutoTransaction(const KOSQvxPowerIOAutoTransaction&) = delete;
  KOSQvxPowerIOAutoTransaction& operator=(const KOSQvxPowerIOAutoTransaction&) = delete;

  // Called by StartTransaction only, under the logic's mutex.
  void OnStartTransaction();

  // The logic, when this guard holds a level (fatal check otherwise).
  KOSQvxPowerIOCachingBusinessLogic* operator->() const
  {
    KOS_FATAL_CHECK(_BlForTransaction);
    return _BlForTransaction;
  }
  // The logic when this guard holds a level, else null.
  KOSQvxPowerIOCachingBusinessLogic* Held() const { return _BlForTransaction; }

 private:
  KOSQvxPowerIOCachingBusinessLogic* _BlForTransaction = nullptr;
  KOSQvxPowerIOCachingBusinessLogic* _BlForInform = nullptr;
};
