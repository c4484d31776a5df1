/*
 * Ties a cache transaction to the life of an object. The constructor starts one at once if forced
 * or if one is already open; otherwise the object can register to be told of the next start, and
 * OnStartTransaction then opens a nested one. The destructor ends what was opened or withdraws the
 * registration. The logic's _mutex is held while the logic is called, so it has to be recursive.
 */
#include "KOSQvxPowerIOAutoTransaction.h"

#include <mutex>

#include "KOSQvxAsyncServices.h"
#include "KOSQvxPowerIOCachingBusinessLogic.h"

KOSQvxPowerIOAutoTransaction::KOSQvxPowerIOAutoTransaction(unsigned char iForce)
{
  // The process kind first: outside the master the logic must not be made.
  if (!KOSQvxAsyncServices::IsAsyncMaster()) return;
  KOSQvxPowerIOCachingBusinessLogic* logic = KOSQvxPowerIOCachingBusinessLogic::GetPowerIOEngine();
  if (!logic) return;
  std::lock_guard lock(logic->_mutex);
  if (iForce == 1 || logic->_TransacCount > 0) {
    if (SUCCEEDED(logic->StartTransaction())) _BlForTransaction = logic;
  } else if (!logic->_pAutoTransactionToInform) {
    logic->_pAutoTransactionToInform = this;
    _BlForInform = logic;
  }
}

void KOSQvxPowerIOAutoTransaction::OnStartTransaction()
{
  if (!(!_BlForTransaction && _BlForInform))
    KOSFatalCheckFailed("!_BlForTransaction&&_BlForInform", __FILE__, __LINE__);
  KOSQvxPowerIOCachingBusinessLogic* logic = _BlForInform;
  std::lock_guard lock(logic->_mutex);
  if (!(logic->_TransacCount == 1)) KOSFatalCheckFailed("_BlForInform->_TransacCount==1", __FILE__, __LINE__);
  if (!(logic->_pAutoTransactionToInform == this))
    KOSFatalCheckFailed("_BlForInform->_pAutoTransactionToInform==this", __FILE__, __LINE__);
  // Cleared before the nested start, because StartTransaction would otherwise inform this object
  // again and the count check above would fail.
  logic->_pAutoTransactionToInform = nullptr;
  if (SUCCEEDED(logic->StartTransaction())) _BlForTransaction = logic;
  _BlForInform = nullptr;
}

KOSQvxPowerIOAutoTransaction::~KOSQvxPowerIOAutoTransaction()
{
  if (KOSQvxPowerIOCachingBusinessLogic* logic = _BlForTransaction) {
    std::lock_guard lock(logic->_mutex);
    // Nobody can be waiting while a transaction is open: a successful start informs the waiting
    // object, and a new one registers only at a count of 0.
    if (_BlForInform || logic->_pAutoTransactionToInform)
      KOSFatalCheckFailed("!_BlForInform && !_BlForTransaction->_pAutoTransactionToInform", __FILE__, __LINE__);
    logic->EndTransaction();
  } else if (KOSQvxPowerIOCachingBusinessLogic* waiting = _BlForInform) {
    std::lock_guard lock(waiting->_mutex);
    if (waiting->_pAutoTransactionToInform != this)
      KOSFatalCheckFailed("!_BlForTransaction && _BlForInform->_pAutoTransactionToInform==this", __FILE__, __LINE__);
    waiting->_pAutoTransactionToInform = nullptr;
  }
  _BlForTransaction = nullptr;
  _BlForInform = nullptr;
}
