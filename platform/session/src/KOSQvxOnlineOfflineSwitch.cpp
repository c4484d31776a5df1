/*
 * Answers from two separate sources: IsOnline asks the session coordinator for its record mode,
 * while IsOfflineInitDone reads the process-wide atomics here, so SetModeForTest does not change
 * what IsOnline returns.
 */
#include "KOSQvxOnlineOfflineSwitch.h"

#include <atomic>

#include "KOSQvxSessionHolders.h"

namespace {
std::atomic<int> sMode{1};
std::atomic<bool> sOfflineInitDone{false};
}  // namespace

bool KOSQvxOnlineOfflineSwitch::IsOnline()
{
  const RecordMode mode = QvxSessionCoordinatorInstance::GetCurrentRecordMode();
  return mode != RecordMode_Offline && mode != RecordMode_OfflineAuto;
}

bool KOSQvxOnlineOfflineSwitch::IsOfflineInitDone()
{
  const int mode = sMode.load();
  if (mode == 1) return true;
  if (mode == 6 || mode == 7) return false;
  // Reached only for modes other than 1, 6 and 7.
  return sOfflineInitDone.load();
}

void KOSQvxOnlineOfflineSwitch::SetModeForTest(int iMode) { sMode.store(iMode); }

void KOSQvxOnlineOfflineSwitch::SetOfflineInitDoneForTest(bool iDone) { sOfflineInitDone.store(iDone); }
