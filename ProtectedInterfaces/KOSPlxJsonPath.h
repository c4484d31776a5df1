#pragma once

#include "KOSHResult.h"
#include "KOSPlxArray.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

class KOSPlxJsonArray;
class KOSPlxJsonItem;
class KOSPlxJsonObject;

// One step of a JSON path: a key (kind 1) or a 1-based position (kind 2);
// kind 0 is undefined. Value class; any thread, no shared state.
class KOSQVX_EXPORT KOSPlxJsonPathElement {
 public:
  enum Kind { eUndefined = 0, eKey = 1, eIndex = 2 };

  KOSPlxJsonPathElement() = default;
  explicit KOSPlxJsonPathElement(const KOSUnicodeString& iName) : _name(iName), _kind(eKey) {}
  explicit KOSPlxJsonPathElement(int iIndex) : _index(iIndex), _kind(eIndex) {}
  KOSPlxJsonPathElement(const KOSPlxJsonPathElement& iOther) = default;
  KOSPlxJsonPathElement& operator=(const KOSPlxJsonPathElement& iOther) = default;
  virtual ~KOSPlxJsonPathElement() = default;

  const KOSUnicodeString& GetName() const { return _name; }
  int GetIndex() const { return _index; }
  int GetKind() const { return _kind; }

  // Reads this step of iInput into oOutput (they may be the same item): S_OK;
  // E_INVALIDARG for an undefined step; KOS_E_WRONG_KIND when the input is
  // not the container the step needs; the container's read code otherwise
  // (E_FAIL for a missing key). Failures are reported as assertions and leave
  // oOutput untouched.
  HRESULT Read(const KOSPlxJsonItem& iInput, KOSPlxJsonItem& oOutput) const;

 private:
  KOSUnicodeString _name;  // key steps only
  int _index = -1;         // index steps only
  int _kind = eUndefined;
};

// Paths such as "$['lifeCycle']['startTime'][2]": "$" then one or more steps,
// each a quoted key or a 1-based position. Static operations, any thread.
class KOSQVX_EXPORT KOSPlxJsonPath {
 public:
  KOSPlxJsonPath() = delete;

  // Whether the whole text has the path syntax.
  static bool IsJsonPath(const KOSUnicodeString& iPath);

  // Reads the value the path names into oOut: S_OK; E_INVALIDARG for a text
  // that is no path or whose steps cannot be parsed; the code of the first
  // failing step. On failure oOut is left as it was; each failure is reported
  // as an assertion.
  static HRESULT Read(const KOSPlxJsonObject& iObject, const KOSUnicodeString& iPath, KOSPlxJsonItem& oOut);
  static HRESULT Read(const KOSPlxJsonArray& iArray, const KOSUnicodeString& iPath, KOSPlxJsonItem& oOut);

 private:
  static HRESULT _Read(const KOSPlxJsonItem& iItem, const KOSUnicodeString& iPath, KOSPlxJsonItem& oOut);
  // Appends the steps of iPath; E_INVALIDARG at a bracket that holds neither
  // a quoted key nor digits. Digits that overflow an int add no step.
  static HRESULT _ParsePathElements(const KOSUnicodeString& iPath, KOSPlxArray<KOSPlxJsonPathElement>& oSteps);
};
