#pragma once

#include "KOSUnicodeString.h"

// One open performance transaction: its tag and the session timer's CPU and
// elapsed values when it started.
class KOSQvsXmlStructure {
 public:
  KOSQvsXmlStructure(const KOSUnicodeString& iName, unsigned iCpu, unsigned iElapsed)
      : _name(iName), _cpu(iCpu), _elapsed(iElapsed) {}
  KOSUnicodeString GetTag() const { return _name; }
  unsigned GetCpu() const { return _cpu; }
  unsigned GetElapsed() const { return _elapsed; }

 private:
  KOSUnicodeString _name;
  unsigned _cpu;
  unsigned _elapsed;
};
