#pragma once

#include <cstdint>

#include "KOSBaseUnknown.h"
#include "KOSError.h"
#include "KOSIQvxIncidentCell.h"
#include "KOSQvxExport.h"

inline constexpr KOSIID IID_KOSIQvxErrorExtension = KOSIID::FromText("{4D9FE82C-4CC3-445E-9DC9-103E4688F347}");

// Marker interface of the tag extension of KOSError: a 64-bit tag that names
// one error (0 = none). It has no operations; use the functions below.
class KOSIQvxErrorExtension : public KOSBaseUnknown {};

namespace KOSQvxErrorExtensions {
// The error's tag. An error without the extension is a fatal check.
KOSQVX_EXPORT std::uint64_t GetTag(const KOSError& iError);
// iTag 0 draws the next tag of the process (1, 2, ...; atomic, so tags are
// unique across threads); any other value is stored as it is. Any thread.
KOSQVX_EXPORT void SetTag(KOSError& iError, std::uint64_t iTag);
}  // namespace KOSQvxErrorExtensions
