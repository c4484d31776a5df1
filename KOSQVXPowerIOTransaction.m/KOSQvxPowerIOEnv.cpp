/*
 * Gathers the cache configuration from environment variables and from the settings controller. The
 * constructor runs once, on the first call to env(), and its results are then read through static
 * getters, so changing a variable later has no effect. GetStrategy and GetValues differ: they
 * query the settings controller again when called, and an environment override takes precedence
 * over what it returns.
 */
#include "KOSQvxPowerIOEnv.h"

#include <cstdio>

#include "KOSEnv.h"
#include "KOSQvxPowerIOSettingCtrl.h"

namespace {

KOSIQvxPowerIOSettingAtt_var Settings()
{
  KOSIQvxPowerIOSettingAtt_var settings;
  // The result code is dropped, so callers must test the returned pointer before using it.
  KOSQvxPowerIOSettingCtrl::GetInterface(IID_KOSIQvxPowerIOSettingAtt, settings.ReceiveVoid());
  return settings;
}

}  // namespace

KOSQvxPowerIOEnv::KOSQvxPowerIOEnv() : _strategy("AW")
{
  _sizeOverrideKB = KOSPlxGetIntEnvValue("QVX_POWER_IO_SIZE_CACHE", 0);
  _strategyOverride = KOSPlxGetIntEnvValue("QVX_POWER_IO_STRATEGY", -1);
  const int forcePW = KOSPlxGetIntEnvValue("QVX_FORCE_PW", 0);
  const int forceAW = KOSPlxGetIntEnvValue("QVX_FORCE_AW", 0);
  if (forcePW != 0 && forceAW != 0) {
    std::fprintf(stderr, "[W] QVX_FORCE_PW and QVX_FORCE_AW variables are set, using %s\n", "AW");
  } else if (forcePW != 0) {
    _strategy = KOSUnicodeString("PW");
  }
  if (_strategy == KOSUnicodeString("AW") && KOSPlxGetIntEnvValue("QVX_POWER_IO_NOV2", 0) <= 0) {
    _newEngine = true;
    // Reached only with AW and QVX_POWER_IO_NOV2 at zero or below. A value of 2 turns sharing on;
    // 1 does not, and then the next variable is not even read.
    if (KOSPlxGetIntEnvValue("QVX_POWER_IO_CONCURRENT", -1) > 1) {
      _shared = true;
      _dirSharedBetweenUQT = KOSPlxGetBoolEnvValue("QVX_POWER_IO_UQTS_CONCURRENT", false);
    }
  }
  // Presence alone counts here: setting the variable to 0 still turns persistence off.
  _metadataPersistent = KOSGetEnv("QVX_NO_PERSISTENT_METADATA_CACHE") == nullptr;
  if (KOSIQvxPowerIOSettingAtt_var settings = Settings()) {
    unsigned int count = 0;
    if (SUCCEEDED(settings->GetCacheMetadataMaxElements(count))) _metadataMaxElements = count;
  }
  _noCacheCheckOnStartup = KOSGetEnv("QVX_NO_CACHE_CHECK_STARTUP") != nullptr;
  const char* harness = KOSGetEnv("MKUQT_TMP");
  _inTestRun = harness != nullptr && *harness != '\0';
}

const KOSQvxPowerIOEnv& KOSQvxPowerIOEnv::env()
{
  static const KOSQvxPowerIOEnv sEnv;
  return sEnv;
}

KOSUnicodeString KOSQvxPowerIOEnv::GetProtocolName() { return env()._strategy; }
unsigned char KOSQvxPowerIOEnv::IsNewPowerIOActive() { return env()._newEngine; }
unsigned char KOSQvxPowerIOEnv::IsPowerIOCacheShared() { return env()._shared; }
unsigned char KOSQvxPowerIOEnv::IsCacheDirSharedBetweenUQT() { return env()._dirSharedBetweenUQT; }
unsigned char KOSQvxPowerIOEnv::GetMetaDataCacheIsPersistent() { return env()._metadataPersistent; }
unsigned int KOSQvxPowerIOEnv::GetMetaDataCacheMaxSizeMo() { return env()._metadataMaxSizeMo; }
unsigned int KOSQvxPowerIOEnv::GetMetaDataCacheMaxElements() { return env()._metadataMaxElements; }
unsigned char KOSQvxPowerIOEnv::GetNoCacheCheckOnStartup() { return env()._noCacheCheckOnStartup; }

int KOSQvxPowerIOEnv::GetStrategy()
{
  // An override other than -1 wins, 0 included; without one, a test run ignores the settings and
  // gets 1.
  if (env()._strategyOverride != -1) return env()._strategyOverride;
  if (!env()._inTestRun)
    if (KOSIQvxPowerIOSettingAtt_var settings = Settings()) {
      unsigned int policy = 1;
      return SUCCEEDED(settings->GetCacheRemovalPolicy(policy)) ? static_cast<int>(policy) : 1;
    }
  return 1;
}

HRESULT KOSQvxPowerIOEnv::GetValues(unsigned long long& oSizeKB, unsigned int& oStrategy,
                                    unsigned char& oCheckCoherency)
{
  const KOSIQvxPowerIOSettingAtt_var settings = Settings();
  oSizeKB = static_cast<unsigned long long>(static_cast<unsigned int>(env()._sizeOverrideKB));
  if (oSizeKB == 0) {
    // The default is 4194304 KB, which is 4 GiB. A setting of 5000 MB gives 5120000 KB, while 0 or
    // a failed read keeps the default.
    oSizeKB = 0x400000;
    unsigned int mb = 0;
    // 64 bits: a large setting must not wrap to a tiny limit that empties the cache.
    if (settings && SUCCEEDED(settings->GetCacheMaxSize(mb)) && mb != 0) oSizeKB = static_cast<unsigned long long>(mb) * 1024u;
  }
  oStrategy = static_cast<unsigned int>(GetStrategy());
  oCheckCoherency = 1;
  unsigned char check = 0;
  if (settings && SUCCEEDED(settings->GetCheckCacheCoherency(check))) oCheckCoherency = check;
  return S_OK;
}
