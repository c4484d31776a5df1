#pragma once

#include <cstdint>

#include "KOSPlxSharable.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

// One bar of a timeline chart: a name, a type text, the character that fills
// the bar and its start and end values (in the unit of the statistics,
// milliseconds for tasks). Immutable once made; reference counted.
class KOSQVX_EXPORT KOSQvxGanttDiagramEntry : public KOSPlxSharable {
 public:
  KOSQvxGanttDiagramEntry(const KOSUnicodeString& iName, const KOSUnicodeString& iType, std::int64_t iStartValue,
                          std::int64_t iEndValue, const KOSUnicodeString& iRepresentationChar);
  ~KOSQvxGanttDiagramEntry() override;

  KOSUnicodeString GetName() const { return _name; }
  KOSUnicodeString GetType() const { return _type; }
  KOSUnicodeString GetRepresentationChar() const { return _representationChar; }
  std::int64_t GetStartValue() const { return _startValue; }
  std::int64_t GetEndValue() const { return _endValue; }

 private:
  KOSUnicodeString _name;
  KOSUnicodeString _type;
  KOSUnicodeString _representationChar;  // normally one character
  std::int64_t _startValue;
  std::int64_t _endValue;
};
