#pragma once

#include <cstdint>
#include <vector>

#include "KOSPlxJsonObject.h"
#include "KOSPlxSR.h"
#include "KOSQvxExport.h"
#include "KOSQvxGanttDiagramEntry.h"
#include "KOSUnicodeString.h"

class KOSPlxTextStream;

// The bars of one timeline chart on a common time axis, from the earliest
// start to the latest end of its entries, and the fixed-width text chart
// made of them. Sizes come from the configuration ("diagramWidth" 200,
// "nameColumnWidth" 25, "typeColumnWidth" 14, "paddingSize" 1, "borderSize"
// 1, "unit" "ms", "headerDescription" ""). One thread at a time; no lock.
class KOSQVX_EXPORT KOSQvxGanttDiagramSerie {
 public:
  // Reads the sizes (defaults for absent members) and builds the separator,
  // padding and border. The generator checks the configuration first; sizes
  // below 0 write nothing, and a diagram width of 0 draws no time scale.
  explicit KOSQvxGanttDiagramSerie(const KOSPlxJsonObject& iConfiguration);
  KOSQvxGanttDiagramSerie(const KOSQvxGanttDiagramSerie&) = delete;
  KOSQvxGanttDiagramSerie& operator=(const KOSQvxGanttDiagramSerie&) = delete;
  virtual ~KOSQvxGanttDiagramSerie();

  // Appends the entry (a null one is ignored) and widens the time axis.
  void AddEntry(const KOSPlxSR<KOSQvxGanttDiagramEntry>& iEntry);
  // Writes the chart: header, one line per entry in order, separator.
  void Dump(KOSPlxTextStream& ioStream);

  int GetEntryCount() const { return static_cast<int>(_entries.size()); }
  // -1 while there is no entry.
  std::int64_t GetFirstStart() const { return _firstStart; }
  std::int64_t GetLastEnd() const { return _lastEnd; }
  int GetTotalWidth() const { return _totalWidth; }

 private:
  void _DumpHeader(KOSPlxTextStream& ioStream);
  void _DumpEntry(KOSPlxTextStream& ioStream, const KOSQvxGanttDiagramEntry& iEntry);
  void _WriteDiagramEntry(KOSPlxTextStream& ioStream, const KOSQvxGanttDiagramEntry& iEntry);
  // Columns iStart to iEnd: "[", the character, "]"; "[]" when that is
  // shorter than three columns.
  void _WriteInterval(KOSPlxTextStream& ioStream, int iStart, int iEnd, const KOSUnicodeString& iChar);
  void _WriteSpaces(KOSPlxTextStream& ioStream, int iCount);
  // A text cut to iWidth code units, then blanks up to iWidth.
  void _WriteColumn(KOSPlxTextStream& ioStream, const KOSUnicodeString& iText, int iWidth);
  void _WritePadding(KOSPlxTextStream& ioStream);
  void _WriteBorder(KOSPlxTextStream& ioStream);
  void _NewLine(KOSPlxTextStream& ioStream);
  void _NewLineSeparator(KOSPlxTextStream& ioStream);
  // The column of iValue on the axis, in [0, diagram width].
  int _Column(std::int64_t iValue) const;

  std::vector<KOSPlxSR<KOSQvxGanttDiagramEntry>> _entries;  // in the order added
  std::int64_t _firstStart = -1;
  std::int64_t _lastEnd = -1;
  std::int64_t _span = 0;  // set by Dump
  int _diagramWidth = 200;
  int _nameColumnWidth = 25;
  int _typeColumnWidth = 14;
  int _totalWidth = 0;
  int _paddingSize = 1;
  int _borderSize = 1;
  KOSUnicodeString _unit;
  KOSUnicodeString _separatorLine;
  KOSUnicodeString _padding;
  KOSUnicodeString _border;
  KOSPlxJsonObject _configuration;
};
