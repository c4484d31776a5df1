#pragma once

#include "KOSBaseUnknown.h"
#include "KOSQvxExport.h"

// The generic work that a helper process runs for a streamed request.
class KOSQVX_EXPORT KOSIPLMTaskMP : public KOSBaseUnknown {};
