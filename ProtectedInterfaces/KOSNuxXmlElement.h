#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "KOSNuxTraceMessage.h"
#include "KOSPlxSR.h"
#include "KOSPlxSharable.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

class KOSNuxXmlElement;
struct KOSNuxXmlWriter;
class KOSError;
class KOSString;
class KOSTime;
using KOSNuxXmlElementSR = KOSPlxSR<KOSNuxXmlElement>;

// One element of the XML trace, written as it is built: the start tag when it
// is made, text and children as they come, the end tag at Close() or when the
// last reference goes. Elements are made by the tracers of KOSQvsXmlTraces and
// by the operator<< family below, never directly.
//
// Threads: every operation takes the trace session's lock for its own
// duration, so any thread may use or release any element. Each thread builds
// its nodes in a writer of its own; a node made while its writer holds no open
// element is a top-level node and reaches the trace file whole when it closes,
// so nodes of different threads never interleave.
class KOSQVX_EXPORT KOSNuxXmlElement : public KOSPlxSharable {
 public:
  KOSNuxXmlElement(const KOSNuxXmlElement&) = delete;
  KOSNuxXmlElement& operator=(const KOSNuxXmlElement&) = delete;
  ~KOSNuxXmlElement() override;

  // A new element in this element's writer, child of that writer's innermost
  // open element (not necessarily this one).
  KOSNuxXmlElementSR AddChild(const KOSUnicodeString& iTag);
  KOSNuxXmlElementSR AddChild(const KOSUnicodeString& iTag, const KOSNuxXmlElementAttribList& iAttribs);
  // Writes escaped text; nothing for an empty text or a closed element.
  void WriteCharacters(const KOSUnicodeString& iText);
  // Writes the end tag, after closing the elements still open inside this
  // one; a second call only returns the parent.
  KOSNuxXmlElementSR Close();
  const KOSUnicodeString& GetTag() const { return _tag; }

  // The element keeps a count of its own so that the trace can refuse a new
  // reference to an element whose last one is going (see _TryAddRef).
  std::uint32_t AddRef() override { return _refs.fetch_add(1, std::memory_order_relaxed) + 1; }
  std::uint32_t Release() override
  {
    const std::uint32_t left = _refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

 private:
  friend class KOSQvsXmlTraces;
  friend class KOSQvsXmlSessionState;
  KOSNuxXmlElement(std::shared_ptr<KOSNuxXmlWriter> iWriter, const KOSUnicodeString& iTag);
  // Makes an element in iWriter (null: the session root, written straight to
  // the trace stream). The session lock must be held.
  static KOSNuxXmlElementSR _MakeLocked(const std::shared_ptr<KOSNuxXmlWriter>& iWriter,
                                        const KOSUnicodeString& iTag, const KOSNuxXmlElementAttribList* iAttribs);
  void _WriteLocked(const std::string& iUTF8, bool iEscape);
  // The stream this element writes to, at its indentation.
  KOSPlxTextStream& _Out();
  void _WriteCharactersLocked(const std::string& iUTF8);
  KOSNuxXmlElementSR _CloseLocked();
  bool _IsTag(const char* iTag) const { return _tag8 == iTag; }
  // Adds a reference unless the last one is already gone (the element is
  // being destroyed on another thread).
  bool _TryAddRef();

  std::atomic<std::uint32_t> _refs{0};
  std::shared_ptr<KOSNuxXmlWriter> _writer;  // null for the session root
  KOSUnicodeString _tag;
  std::string _tag8;
  bool _hasChildren = false;
  bool _hasText = false;
  bool _closed = false;
  int _indent = 0;                       // spaces before its tags
  KOSNuxXmlElement* _parent = nullptr;   // holds one reference

  friend struct KOSNuxXmlOps;
};

// Filling an element. Each returns the element to stream into next: a text
// goes into an "Info", "Arg" or "Result" element, or else into a new "Info"
// child (returned, still open). A null element is a fatal check.
KOSQVX_EXPORT KOSNuxXmlElementSR operator<<(const KOSNuxXmlElementSR& iElement, const KOSUnicodeString& iText);
KOSQVX_EXPORT KOSNuxXmlElementSR operator<<(const KOSNuxXmlElementSR& iElement, int iValue);
KOSQVX_EXPORT KOSNuxXmlElementSR operator<<(const KOSNuxXmlElementSR& iElement, unsigned int iValue);
KOSQVX_EXPORT KOSNuxXmlElementSR operator<<(const KOSNuxXmlElementSR& iElement, double iValue);
KOSQVX_EXPORT KOSNuxXmlElementSR operator<<(const KOSNuxXmlElementSR& iElement, std::int64_t iValue);
KOSQVX_EXPORT KOSNuxXmlElementSR operator<<(const KOSNuxXmlElementSR& iElement, std::uint64_t iValue);
// "%d/%m/%Y , %H:%M:%S" in local time, as text.
KOSQVX_EXPORT KOSNuxXmlElementSR operator<<(const KOSNuxXmlElementSR& iElement, const KOSTime& iTime);
// The error's record as ErrorToFile(error, 0, text) gives it (which also
// appends it to the incident file), as text.
KOSQVX_EXPORT KOSNuxXmlElementSR operator<<(const KOSNuxXmlElementSR& iElement, const KOSError& iError);
// Null: the element is returned untouched.
KOSQVX_EXPORT KOSNuxXmlElementSR operator<<(const KOSNuxXmlElementSR& iElement, const KOSUnicodeString* iText);
KOSQVX_EXPORT KOSNuxXmlElementSR operator<<(const KOSNuxXmlElementSR& iElement, const KOSString* iText);
// Adds nothing.
KOSQVX_EXPORT KOSNuxXmlElementSR operator<<(const KOSNuxXmlElementSR& iElement, const InfoMessage& iMessage);
// Closes an "Info" element first, then adds one closed child with the
// message's tag, attributes and text; returns the element given (or the
// closed Info's parent).
KOSQVX_EXPORT KOSNuxXmlElementSR operator<<(const KOSNuxXmlElementSR& iElement, const TraceMessage& iMessage);
// A new "Arg" / "Result" element with attribute "name" (closing a previous
// one first).
KOSQVX_EXPORT KOSNuxXmlElementSR operator<<(const KOSNuxXmlElementSR& iElement, const KOSNuxXmlArgName& iName);
KOSQVX_EXPORT KOSNuxXmlElementSR operator<<(const KOSNuxXmlElementSR& iElement, const KOSNuxXmlResultName& iName);

using KOSNuxXmlManipulator = KOSNuxXmlElementSR (*)(const KOSNuxXmlElementSR&);
KOSQVX_EXPORT KOSNuxXmlElementSR operator<<(const KOSNuxXmlElementSR& iElement, KOSNuxXmlManipulator iManipulator);

// Close the element and return its parent.
KOSQVX_EXPORT KOSNuxXmlElementSR EndXmlMessage(const KOSNuxXmlElementSR& iElement);
KOSQVX_EXPORT KOSNuxXmlElementSR EndXmlInfoMessage(const KOSNuxXmlElementSR& iElement);
KOSQVX_EXPORT KOSNuxXmlElementSR EndXmlPerfoMessage(const KOSNuxXmlElementSR& iElement);
// A new "Args" block under the innermost open element of iElement's writer.
KOSQVX_EXPORT KOSNuxXmlElementSR StartArgs(const KOSNuxXmlElementSR& iElement);
// Closes an open "Arg", then the "Args" block; returns the block's parent.
KOSQVX_EXPORT KOSNuxXmlElementSR EndArgs(const KOSNuxXmlElementSR& iElement);
KOSQVX_EXPORT KOSNuxXmlElementSR Results(const KOSNuxXmlElementSR& iElement);
KOSQVX_EXPORT KOSNuxXmlElementSR EndResults(const KOSNuxXmlElementSR& iElement);
