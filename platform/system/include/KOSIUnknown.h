#pragma once

#include "KOSBaseUnknown.h"

// The root interface of components as the suite's headers name it.
using IUnknown = KOSBaseUnknown;
