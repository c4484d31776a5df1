#pragma once

#include "KOSHResult.h"
#include "KOSUnicodeString.h"

// The vault library's access to the stream-service ("broda") protocol: only
// the canonical form of a path here. Any thread.
class KOSVVSBrodaServicesAccess {
 public:
  // A replacement for the canonical-path step (tests install one that fails).
  using Canonicalizer = HRESULT (*)(const KOSUnicodeString& iPath, KOSUnicodeString& oCanonical);

  // The canonical form of iPath into oCanonical: the path normalised
  // lexically ("." and empty components dropped, ".." removing the component
  // before it, one "/" between components, a leading "/" kept). S_OK; E_FAIL
  // (oCanonical unchanged) for an empty path or a ".." above the top.
  static HRESULT GetBrodaCanonicalUrl(const KOSUnicodeString& iPath, KOSUnicodeString& oCanonical);

  // Installs iCanonicalizer in place of the normalisation (null restores it);
  // returns the previous one. Meant for tests.
  static Canonicalizer SetCanonicalizerForTests(Canonicalizer iCanonicalizer);
};
