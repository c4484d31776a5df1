#pragma once

#include "KOSPlxKeyString.h"
#include "KOSPlxSR.h"
#include "KOSPlxSharable.h"
#include "KOSQvxExport.h"

namespace KOSA5 {

class CsvRowDefinition;

// Supplies row definitions on demand. Implemented by callers; called on the
// parser's thread.
class KOSQVX_EXPORT DefinitionLoader : public KOSPlxSharable {
 public:
  ~DefinitionLoader() override = default;
  // The definition whose tag is iTag, or null when this loader does not know
  // it. Answering a definition of another tag is a programming error.
  virtual KOSPlxSR<CsvRowDefinition> LoadDefinition(const KOSPlxKeyString& iTag) = 0;
};

}  // namespace KOSA5
