#include "KOSQvxAsyncMPConstants.h"

#include <cstdlib>
#include <mutex>
#include <new>

#include "KOSEnv.h"
#include "KOSFatalCheck.h"
#include "KOSProcess.h"
#include "KOSQvxAsyncPrivateServices.h"
#include "KOSQvxAsyncServices.h"

namespace {
// Reads the variable as an unsigned decimal; false when unset or not a number.
bool ReadUnsigned(const char* iName, std::uint32_t& oValue)
{
  const char* v = KOSGetEnv(iName);
  if (!v || !*v) return false;
  char* end = nullptr;
  const unsigned long n = std::strtoul(v, &end, 10);
  if (*end != 0) return false;
  oValue = static_cast<std::uint32_t>(n);
  return true;
}

KOSQvxAsyncMPConstants* gConstants = nullptr;
std::once_flag gOnce;
}  // namespace

KOSQvxAsyncMPConstants::KOSQvxAsyncMPConstants() : _processId(KOSGetProcessId())
{
  ReadUnsigned("QVX_TIME_OUT", _waitingTime);
  _timeOutTime = 5 * _waitingTime;
}

KOSQvxAsyncMPConstants* KOSQvxAsyncMPConstants::GetAsyncMPConstants()
{
  std::call_once(gOnce, [] { gConstants = new (std::nothrow) KOSQvxAsyncMPConstants(); });
  return gConstants;
}

bool KOSQvxAsyncMPConstants::IsAsyncMaster()
{
  KOSQvxAsyncMPConstants* c = GetAsyncMPConstants();
  KOS_NULL_CHECK(c);
  return c->GetCurrentAppli() == KOSQvxAsyncProcessConstants::Appli_ZOLTA;
}

HRESULT KOSQvxAsyncMPConstants::SetCurrentAppli(KOSQvxAsyncProcessConstants::Appli iAppli)
{
  _currentAppli = iAppli;
  if (iAppli != KOSQvxAsyncProcessConstants::Appli_ZOLTA) _timeOutTime = 10 * _waitingTime;
  return S_OK;
}

bool KOSQvxAsyncServices::IsAsyncMaster() { return KOSQvxAsyncMPConstants::IsAsyncMaster(); }

int KOSQvxAsyncPrivateServices::GetMasterProcessId()
{
  KOSQvxAsyncMPConstants* c = KOSQvxAsyncMPConstants::GetAsyncMPConstants();
  KOS_NULL_CHECK(c);
  return c->GetProcessId();
}
