#pragma once

#include <string>
#include <vector>

// Process environment. Reads go through an overlay that KOSPutEnv fills, so
// the process environment itself is never changed while other threads read
// it; children that the library starts get the overlay in their environment
// block. Every function here may be called from any thread, also during the
// static initialisation of other modules and after main returns.

// The text of variable iName, or null when it is unset (or iName is null).
// The pointer stays valid for the life of the process, even after a later
// KOSPutEnv of the same name (which makes later calls answer the new text).
const char* KOSGetEnv(const char* iName);

// Sets a variable from "NAME=value" (an empty value sets an empty text; the
// variable stays set). Returns 0, or -1 for null text, a text without "="
// or an empty name.
int KOSPutEnv(const char* iNameEqualsValue);

// The environment block for a child process: every "NAME=value" of the
// process environment with the overlay applied (a name set by KOSPutEnv
// replaces the inherited entry), in a stable order.
std::vector<std::string> KOSBuildChildEnvironment();

// Boolean switch: "1", "true", "yes", "on" (any case) give true; "0",
// "false", "no", "off" give false; unset, empty or any other text gives
// iDefault.
bool KOSPlxGetBoolEnvValue(const char* iName, bool iDefault);

// Integer switch: a whole decimal text ("42", "-7", "01"; blanks around it
// allowed) that fits an int gives its value; unset, empty or anything else
// gives iDefault.
int KOSPlxGetIntEnvValue(const char* iName, int iDefault);

// Typed environment record of the process, read once on first use.
struct KOSPlxEnv {
  enum Mode : unsigned int {
    kModeUnitTest = 1,      // "VKM_UQT_IN" set
    kModeUnitTestLog = 2,   // "UQT_LOG_NAME" set
    kModeSynchronous = 4,   // never set on this platform
  };
  const char* VKM_UQT_IN = nullptr;    // text of "VKM_UQT_IN", null when unset
  const char* UQT_LOG_NAME = nullptr;  // text of "UQT_LOG_NAME", null when unset
  unsigned int mode = 0;               // Mode bits
};
const KOSPlxEnv& plx_env();

// Non-zero while the process runs in the development stage, that is when
// "KOS_DEVELOPMENT_STAGE" is "1" (read at each call, so a KOSPutEnv is
// seen). The argument is not used.
int KOSDevelopmentStage(int iUnused = 0);
