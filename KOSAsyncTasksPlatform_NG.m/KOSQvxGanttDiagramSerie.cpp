/*
 * Draws a list of timed entries as a text table: a name column, a type column and a bar placed on
 * a time axis common to the rows. The constructor turns the configuration into column widths and
 * ready-made padding, border and separator strings. AddEntry collects entries and widens the axis
 * to cover them; Dump then fixes the span and writes the header, one row per entry and a closing
 * separator. The row writers read that span and the axis start, so entries have to be added before
 * Dump.
 */
#include "KOSQvxGanttDiagramSerie.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "KOSPlxTextStream.h"

namespace {

// A negative count gives an empty string; cast to size_t without the clamp, it would become a huge
// length.
KOSUnicodeString Repeated(char16_t iUnit, int iCount)
{
  return KOSUnicodeString(std::u16string(static_cast<std::size_t>(std::max(iCount, 0)), iUnit));
}

}  // namespace

KOSQvxGanttDiagramSerie::KOSQvxGanttDiagramSerie(const KOSPlxJsonObject& iConfiguration)
    : _configuration(iConfiguration)
{
  _diagramWidth = _configuration.OptInteger("diagramWidth", 200);
  _nameColumnWidth = _configuration.OptInteger("nameColumnWidth", 25);
  _typeColumnWidth = _configuration.OptInteger("typeColumnWidth", 14);
  _paddingSize = _configuration.OptInteger("paddingSize", 1);
  _borderSize = _configuration.OptInteger("borderSize", 1);
  _unit = _configuration.OptString("unit", KOSUnicodeString("ms"));
  // In 64 bits: a configuration that skipped the check may hold any int.
  const std::int64_t total = 6 * std::int64_t{_paddingSize} + 4 * std::int64_t{_borderSize} + _typeColumnWidth +
                             _nameColumnWidth + _diagramWidth;
  // Three columns padded on both sides and four borders: the defaults give 6 * 1 + 4 * 1 + 14 + 25
  // + 200 = 249, so the separator is 247 dashes between two plus signs. A total below 2 leaves
  // just the plus signs, since Repeated accepts a negative count.
  _totalWidth = static_cast<int>(std::clamp<std::int64_t>(total, 0, 1 << 30));
  _separatorLine = KOSUnicodeString("+") + Repeated(u'-', _totalWidth - 2) + KOSUnicodeString("+");
  _padding = Repeated(u' ', _paddingSize);
  _border = Repeated(u'|', _borderSize);
}

KOSQvxGanttDiagramSerie::~KOSQvxGanttDiagramSerie() = default;

void KOSQvxGanttDiagramSerie::AddEntry(const KOSPlxSR<KOSQvxGanttDiagramEntry>& iEntry)
{
  // Dump dereferences the stored entries unchecked, so a null one must not get into the list.
  if (!iEntry) return;
  // The emptiness of the list, not -1, says that the axis is still unset, so
  // that an entry starting at -1 counts like any other.
  const bool first = _entries.empty();
  _entries.push_back(iEntry);
  if (first || iEntry->GetStartValue() < _firstStart) _firstStart = iEntry->GetStartValue();
  if (first || iEntry->GetEndValue() > _lastEnd) _lastEnd = iEntry->GetEndValue();
}

void KOSQvxGanttDiagramSerie::Dump(KOSPlxTextStream& ioStream)
{
  // Computed again at each dump, before the header and the bars read it, so entries added since
  // the last dump are covered.
  _span = _lastEnd - _firstStart;
  _DumpHeader(ioStream);
  for (const auto& entry : _entries) _DumpEntry(ioStream, *entry);
  _NewLineSeparator(ioStream);
}

void KOSQvxGanttDiagramSerie::_DumpHeader(KOSPlxTextStream& ioStream)
{
  _NewLineSeparator(ioStream);
  _WriteBorder(ioStream);
  _WritePadding(ioStream);
  // At least four wide, so that _WriteColumn does not cut the title in a narrow column.
  _WriteColumn(ioStream, KOSUnicodeString("Name"), std::max(_nameColumnWidth, 4));
  _WritePadding(ioStream);
  _WriteBorder(ioStream);
  _WritePadding(ioStream);
  _WriteColumn(ioStream, KOSUnicodeString("Type"), std::max(_typeColumnWidth, 4));
  _WritePadding(ioStream);
  _WriteBorder(ioStream);
  _WritePadding(ioStream);
  // Whole units per column, rounded down: a span of 1000 over 200 columns gives 5, a span of 150
  // gives 0. The test on the width avoids dividing by zero.
  const std::int64_t perChar = _diagramWidth > 0 ? _span / _diagramWidth : 0;
  const KOSUnicodeString header = KOSUnicodeString("Elapse: ") + KOSUnicodeString(std::to_string(_span)) +
                                  KOSUnicodeString(" ") + _unit + KOSUnicodeString(" | 1 char = ") +
                                  KOSUnicodeString(std::to_string(perChar)) + KOSUnicodeString(" ") + _unit +
                                  KOSUnicodeString(" | ") + _configuration.OptString("headerDescription");
  ioStream << header;
  _WriteSpaces(ioStream, _diagramWidth - header.GetLengthInChar());
  _WritePadding(ioStream);
  _WriteBorder(ioStream);
  _NewLine(ioStream);
}

void KOSQvxGanttDiagramSerie::_DumpEntry(KOSPlxTextStream& ioStream, const KOSQvxGanttDiagramEntry& iEntry)
{
  _WriteBorder(ioStream);
  _WritePadding(ioStream);
  _WriteColumn(ioStream, iEntry.GetName(), _nameColumnWidth);
  _WritePadding(ioStream);
  _WriteBorder(ioStream);
  _WritePadding(ioStream);
  _WriteColumn(ioStream, iEntry.GetType(), _typeColumnWidth);
  _WritePadding(ioStream);
  _WriteBorder(ioStream);
  _WritePadding(ioStream);
  _WriteDiagramEntry(ioStream, iEntry);
  _WritePadding(ioStream);
  _WriteBorder(ioStream);
  _NewLine(ioStream);
}

// Maps a time to a column from 0 to _diagramWidth, dropping the fraction. With a width of 200 and
// an axis from 100 to 1100, the value 350 gives 200 * 250 / 1000 = 50. The caller must rule out a
// zero span first.
int KOSQvxGanttDiagramSerie::_Column(std::int64_t iValue) const
{
  const double column =
      static_cast<double>(_diagramWidth) * (static_cast<double>(iValue) - static_cast<double>(_firstStart)) /
      static_cast<double>(_span);
  // Only an entry that ends before the axis starts falls outside it; the
  // clamp keeps the conversion to int defined.
  return static_cast<int>(std::clamp(column, 0.0, static_cast<double>(std::max(_diagramWidth, 0))));
}

void KOSQvxGanttDiagramSerie::_WriteDiagramEntry(KOSPlxTextStream& ioStream, const KOSQvxGanttDiagramEntry& iEntry)
{
  // All entries at one instant: no time axis to place them on, every bar
  // takes the whole width.
  const bool instant = _span == 0;
  const int start = instant ? 0 : _Column(iEntry.GetStartValue());
  const int end = instant ? _diagramWidth : _Column(iEntry.GetEndValue());
  // On a width of 200, start 50 and end 120 give 50 spaces, a bar of 70 characters and 80 spaces.
  _WriteSpaces(ioStream, start);
  _WriteInterval(ioStream, start, end, iEntry.GetRepresentationChar());
  _WriteSpaces(ioStream, _diagramWidth - end);
}

void KOSQvxGanttDiagramSerie::_WriteInterval(KOSPlxTextStream& ioStream, int iStart, int iEnd,
                                             const KOSUnicodeString& iChar)
{
  // An interval of two columns or fewer, even an empty one, still gets both brackets, so a very
  // short entry stays visible.
  if (iEnd - iStart <= 2) {
    ioStream << "[]";
    return;
  }
  const std::string unit = iChar.ConvertToUTF8();
  std::string bar = "[";
  // Room is reserved in bytes, as one character may take several in UTF-8; the loop counts
  // columns, less the two for the brackets.
  bar.reserve(unit.size() * static_cast<std::size_t>(iEnd - iStart) + 2);
  for (int i = 0; i < iEnd - iStart - 2; ++i) bar += unit;
  bar += "]";
  ioStream << std::string_view(bar);
}

void KOSQvxGanttDiagramSerie::_WriteSpaces(KOSPlxTextStream& ioStream, int iCount)
{
  if (iCount > 0) ioStream << std::string_view(std::string(static_cast<std::size_t>(iCount), ' '));
}

// Cuts or pads the text to iWidth characters: at 25, a name of 30 loses its last 5 and a name of
// 10 gets 15 spaces.
void KOSQvxGanttDiagramSerie::_WriteColumn(KOSPlxTextStream& ioStream, const KOSUnicodeString& iText, int iWidth)
{
  int kept = std::min(iText.GetLengthInChar(), std::max(iWidth, 0));
  // Never keep half of a surrogate pair: it would print as U+FFFD.
  if (kept > 0 && kept < iText.GetLengthInChar() && iText.Units()[kept - 1] >= 0xD800 &&
      iText.Units()[kept - 1] <= 0xDBFF)
    --kept;
  ioStream << iText.SubString(0, kept);
  // Counts from what was kept, so the place of a dropped surrogate is filled and the next border
  // stays aligned.
  _WriteSpaces(ioStream, iWidth - kept);
}

void KOSQvxGanttDiagramSerie::_WritePadding(KOSPlxTextStream& ioStream) { ioStream << _padding; }

void KOSQvxGanttDiagramSerie::_WriteBorder(KOSPlxTextStream& ioStream) { ioStream << _border; }

void KOSQvxGanttDiagramSerie::_NewLine(KOSPlxTextStream& ioStream) { ioStream << "\n"; }

void KOSQvxGanttDiagramSerie::_NewLineSeparator(KOSPlxTextStream& ioStream)
{
  ioStream << _separatorLine;
  _NewLine(ioStream);
}
