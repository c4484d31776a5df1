/*
 * Keeps the values of one diagram entry exactly as they are passed in; nothing is checked, so the
 * order of start and end is up to the caller.
 */
#include "KOSQvxGanttDiagramEntry.h"

KOSQvxGanttDiagramEntry::KOSQvxGanttDiagramEntry(const KOSUnicodeString& iName, const KOSUnicodeString& iType,
                                                 std::int64_t iStartValue, std::int64_t iEndValue,
                                                 const KOSUnicodeString& iRepresentationChar)
    : _name(iName), _type(iType), _representationChar(iRepresentationChar), _startValue(iStartValue),
      _endValue(iEndValue)
{
}

KOSQvxGanttDiagramEntry::~KOSQvxGanttDiagramEntry() = default;
