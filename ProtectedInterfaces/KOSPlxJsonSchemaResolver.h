#pragma once

#include "KOSHResult.h"
#include "KOSPlxArray.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

class KOSPlxJsonObject;

// Resolves "$ref" references that are not embedded in the schema document
// (other files, catalogs). Implemented by callers; a schema owns the resolver
// it is given and deletes it through this interface. A resolver is used only
// by the thread that uses its schema.
class KOSQVX_EXPORT KOSPlxJsonSchemaResolver {
 public:
  virtual ~KOSPlxJsonSchemaResolver() = default;

  // Whether this resolver handles the reference text.
  virtual bool CanResolve(const KOSUnicodeString& iReference) = 0;
  // Fills oSchema (handed over empty) with the referenced schema; may append
  // texts to oErrors. The reference counts as resolved only for S_OK with no
  // text appended.
  virtual HRESULT Resolve(const KOSUnicodeString& iReference, KOSPlxJsonObject& oSchema,
                          KOSPlxArray<KOSUnicodeString>& oErrors) = 0;
  // A new resolver of the same kind, owned by the caller.
  virtual KOSPlxJsonSchemaResolver* Clone() = 0;
};
