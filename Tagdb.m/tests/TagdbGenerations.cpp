/*
 * Writes and checks numbered store contents, so that a test can tell a complete commit from a mix
 * of two. Writer and reader derive keys, presence and values from the same small functions, which
 * must therefore change together.
 */
#include "TagdbGenerations.h"

#include <cstdio>
#include <cstring>

namespace tagdbtest {

using namespace Tagdb;

namespace {

std::string KeyOf(int i)
{
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%03d", i);
  return buf;
}

// Generation 1 lacks keys 2, 5, 8 and so on, generation 2 lacks 1, 4, 7; a step from one to the
// next thus adds, removes and changes keys.
bool Present(int i, int g) { return g > 0 && (i + g) % 3 != 0; }

std::string ValueOf(int i, int g) { return "g" + std::to_string(g) + "-" + std::to_string(i); }

}  // namespace

Status WriteGeneration(tagdbEngineStrBlb& ioEngine, int iGeneration)
{
  for (int i = 0; i < GenerationKeys; ++i) {
    const std::string name = KeyOf(i);
    tagdbStringKey key(name.c_str());
    Status st;
    if (Present(i, iGeneration))
      st = ioEngine.set(KeyOf(i).c_str(), ValueOf(i, iGeneration).c_str());
    else
      st = ioEngine.tagdbEngineBase::set(key, nullptr);
    if (st != Ok) return st;
  }
  return ioEngine.set("gen", std::to_string(iGeneration).c_str());
}

int ReadGeneration(tagdbEngineStrBlb& ioEngine, std::string* oWhy)
{
  const char* text = nullptr;
  if (ioEngine.get("gen", text) != Ok) {
    if (oWhy) *oWhy = "get gen failed";
    return -1;
  }
  // Without "gen" the store counts as generation 0, which passes only if every key is absent.
  const int g = text ? std::atoi(text) : 0;
  for (int i = 0; i < GenerationKeys; ++i) {
    if (ioEngine.get(KeyOf(i).c_str(), text) != Ok) {
      if (oWhy) *oWhy = "get " + KeyOf(i) + " failed";
      return -1;
    }
    const bool present = text != nullptr;
    // Presence is compared first, because a std::string must not be compared with a null pointer.
    if (present != Present(i, g) || (present && ValueOf(i, g) != text)) {
      if (oWhy) *oWhy = KeyOf(i) + " is " + (text ? text : "absent") + " in generation " + std::to_string(g);
      return -1;
    }
  }
  return g;
}

}  // namespace tagdbtest
