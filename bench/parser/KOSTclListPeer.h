// Tcl's own list splitting walked down to the rows and fields of a generated
// brace-list answer: the peer shared by the brace-list benchmarks.
#pragma once

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>
#include <tcl.h>

namespace KOSTclListPeer {

// Splits iList and hands element iIndex to the next level.
inline bool SplitTake(const char* iList, int iIndex, std::string& oElement)
{
  int count = 0;
  const char** items = nullptr;
  if (Tcl_SplitList(nullptr, iList, &count, &items) != TCL_OK) return false;
  const bool ok = iIndex < count;
  if (ok) oElement = items[iIndex];
  Tcl_Free(reinterpret_cast<char*>(items));
  return ok;
}

// Counts the rows and their fields of iAnswer; false when a level does not split.
inline bool SplitRows(const std::string& iAnswer, std::int64_t& oRows, std::int64_t& oFields)
{
  oRows = oFields = 0;
  // answer -> outer list -> body item -> group -> part -> rows -> fields
  std::string outer, body, group, part, rowList;
  if (!SplitTake(iAnswer.c_str(), 0, outer) || !SplitTake(outer.c_str(), 2, body) ||
      !SplitTake(body.c_str(), 1, group) || !SplitTake(group.c_str(), 0, part) ||
      !SplitTake(part.c_str(), 1, rowList))
    return false;
  int rowCount = 0;
  const char** rowItems = nullptr;
  if (Tcl_SplitList(nullptr, rowList.c_str(), &rowCount, &rowItems) != TCL_OK) return false;
  for (int r = 0; r < rowCount; ++r) {
    int fieldCount = 0;
    const char** fieldItems = nullptr;
    if (Tcl_SplitList(nullptr, rowItems[r], &fieldCount, &fieldItems) == TCL_OK) {
      oFields += fieldCount;
      benchmark::DoNotOptimize(fieldItems);
      Tcl_Free(reinterpret_cast<char*>(fieldItems));
    }
    ++oRows;
  }
  Tcl_Free(reinterpret_cast<char*>(rowItems));
  return true;
}

}  // namespace KOSTclListPeer
