#pragma once

#include "KOSBaseUnknown.h"
#include "KOSIID.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"
#include "KOSVar.h"

inline constexpr KOSIID IID_KOSIPLMSessionImageManager = KOSIID::FromText("{5B2E8C47-1D6A-4F93-A0C2-7E4B19D3F865}");

// The session-image manager of another library, as a session image answers
// it (through a data extension that library registers for the image's
// class). Main thread.
class KOSQVX_EXPORT KOSIPLMSessionImageManager : public KOSBaseUnknown {
 public:
  // The session's server connection is there: iName is its name, null when
  // the image was just activated.
  virtual HRESULT ConnectionDone(const KOSUnicodeString* iName) = 0;
};

using KOSIPLMSessionImageManager_var = KOSVar<KOSIPLMSessionImageManager, IID_KOSIPLMSessionImageManager>;
