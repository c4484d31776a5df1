#pragma once

#include "KOSAsyncTrace.h"
#include "KOSQvxExport.h"

namespace KOSA5 {

class CsvRow;

// Appends the row's verbose dump (prefix "| ") to a trace message, so a row
// can be streamed into a KOSAsync::Trace line.
KOSQVX_EXPORT KOSAsync::Msg& operator<<(KOSAsync::Msg& ioMessage, const CsvRow& iRow);

}  // namespace KOSA5
