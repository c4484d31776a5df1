#pragma once

#include <string>

#include "tagdbEngine.h"

namespace tagdbtest {

// Content of generation g of a test store: the keys "k000".."k<n-1>" whose
// index i has (i + g) % 3 != 0, each holding "g<g>-<i>", and "gen" holding g.
// Generation 0 is the empty store.
constexpr int GenerationKeys = 24;

// Replaces the store's content by generation g; the status of the first set that failed.
Tagdb::Status WriteGeneration(Tagdb::tagdbEngineStrBlb& ioEngine, int iGeneration);
// The generation the store holds exactly, or -1 when its content is a mix or
// unreadable (oWhy says what differed).
int ReadGeneration(Tagdb::tagdbEngineStrBlb& ioEngine, std::string* oWhy = nullptr);

}  // namespace tagdbtest
