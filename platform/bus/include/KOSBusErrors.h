#pragma once

#include "KOSHResult.h"

// Result codes of the message bus beyond the common ones.
inline constexpr HRESULT KOSBB_E_TIMEOUT = KOSMakeHR(0x800705B4u);       // nothing came within the time
inline constexpr HRESULT KOSBB_E_NO_PEER = KOSMakeHR(0x80070002u);       // nobody has declared the destination
inline constexpr HRESULT KOSBB_E_DECLARED = KOSMakeHR(0x800700B7u);      // a living process holds the id
inline constexpr HRESULT KOSBB_E_DISCONNECTED = KOSMakeHR(0x800708CAu);  // the connection closed before the answer
inline constexpr HRESULT KOSBB_E_WRONG_PEER = KOSMakeHR(0x80070547u);    // another process holds the destination
