#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KOSNuxXmlElement.h"
#include "KOSPlxTextStream.h"
#include "KOSQvsXmlStructure.h"
#include "KOSUnicodeString.h"

// Where one thread builds its nodes: the text of its current top-level node
// and its open elements, innermost last. Guarded by the session lock; elements
// keep their writer alive, so an element may be released on any thread.
struct KOSNuxXmlWriter {
  KOSPlxTextStream buffer;
  std::vector<KOSNuxXmlElement*> open;
  unsigned generation = 0;  // session of the current top-level node
};

// The state of the XML trace session behind KOSQvsXmlTraces. One instance per
// process, never destroyed (elements may outlive static destruction).
class KOSQvsXmlSessionState {
 public:
  static KOSQvsXmlSessionState& Get();

  // The calling thread's writer.
  std::shared_ptr<KOSNuxXmlWriter> ThreadWriter();
  // Puts a finished top-level node into the trace stream, unless its session
  // has ended since it was begun.
  void AppendNodeLocked(KOSNuxXmlWriter& ioWriter);
  bool HasStackRequest(const KOSUnicodeString& iValue) const;
  bool HasParam(const char* iValue) const;

  std::recursive_mutex mutex;  // guards everything below and every element
  std::atomic<unsigned char> isActive{0};
  int nbStartTrace = 0;
  unsigned char easyCompare = 0;
  unsigned currentTraceId = 0;
  std::map<KOSUnicodeString, unsigned> tagsIds;
  KOSUnicodeString currentTag;
  unsigned timer = 0;
  bool hasTimer = false;
  unsigned generation = 0;  // counts opened sessions
  std::string directory;    // base directory
  std::string sessionDir, stackDir, trsDir, errorStackDir;
  std::vector<KOSUnicodeString> stackRequest, aliasRequest;
  std::vector<KOSQvsXmlStructure> transactions;
  KOSPlxTextStream stream;
  KOSNuxXmlElementSR head;
  int headerDumps = 0;
};
