/*
 * Writes an XML trace as reference-counted elements whose text goes out while they are opened,
 * filled and closed. The stream operators and manipulators pass through KOSNuxXmlOps, which takes
 * the session mutex before calling the methods ending in Locked. A writer holds a stack of open
 * elements and a memory buffer; a new element nests under the innermost open one, and when the
 * stack empties the buffer goes to the session state. An element without a writer prints straight
 * to the session stream.
 */
#include "KOSNuxXmlElement.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "KOSFatalCheck.h"
#include "KOSString.h"
#include "KOSTime.h"
#include "KOSQvsXmlSessionState.h"
#include "KOSQvsXmlTraces.h"

using Lock = std::lock_guard<std::recursive_mutex>;

namespace {
KOSQvsXmlSessionState& S() { return KOSQvsXmlSessionState::Get(); }

void CheckElement(const KOSNuxXmlElementSR& iElement)
{
  KOS_NULL_CHECK(iElement.get());
}
}  // namespace

KOSNuxXmlElement::KOSNuxXmlElement(std::shared_ptr<KOSNuxXmlWriter> iWriter, const KOSUnicodeString& iTag)
    : _writer(std::move(iWriter)), _tag(iTag), _tag8(iTag.ConvertToUTF8())
{
}

// Losing the last reference closes the element if Close was not called. The parent is released
// last because _CloseLocked still uses it, and that release may in turn destroy the parent.
KOSNuxXmlElement::~KOSNuxXmlElement()
{
  {
    Lock lock(S().mutex);
    _CloseLocked();
  }
  if (_parent) _parent->Release();
}

// Succeeds only while the count is above zero; a plain increment could revive an element whose
// destructor is already waiting for the mutex. A failed exchange reloads n, so the loop tests for
// zero again.
bool KOSNuxXmlElement::_TryAddRef()
{
  std::uint32_t n = _refs.load(std::memory_order_relaxed);
  while (n > 0)
    if (_refs.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return true;
  return false;
}

// Needs the session mutex held. The start tag is left without its closing bracket, so that
// attributes can follow and the first text, the first child or the close can decide how it ends.
KOSNuxXmlElementSR KOSNuxXmlElement::_MakeLocked(const std::shared_ptr<KOSNuxXmlWriter>& iWriter,
                                                 const KOSUnicodeString& iTag,
                                                 const KOSNuxXmlElementAttribList* iAttribs)
{
  auto& s = S();
  KOSNuxXmlElement* parent = nullptr;
  if (iWriter) {
    // The innermost open element that is still alive; one whose last
    // reference is going is closed here so it stays out of the way.
    while (!iWriter->open.empty() && !parent) {
      KOSNuxXmlElement* top = iWriter->open.back();
      if (top->_TryAddRef()) parent = top;
      else top->_CloseLocked();
    }
    if (!parent) {
      // No live open element was found, so a new buffer starts and is marked with the current
      // generation. The session's head element, if still alive, becomes the parent.
      iWriter->buffer.StartMemory();
      iWriter->generation = s.generation;
      if (s.head && s.head->_TryAddRef()) parent = s.head.get();
    }
  }
  auto* e = new KOSNuxXmlElement(iWriter, iTag);
  KOSNuxXmlElementSR ref(e);
  // The reference gained through _TryAddRef passes to the child, whose destructor gives it back.
  e->_parent = parent;
  if (parent) {
    e->_indent = parent->_indent + 2;
    if (parent->_writer) {
      // The first child ends the parent's start tag. If text came earlier, that text has already
      // done so.
      if (!parent->_hasChildren && !parent->_hasText) parent->_WriteLocked(">\n", false);
      parent->_hasChildren = true;
    }
  }
  if (iWriter) iWriter->open.push_back(e);
  std::string start = "<" + e->_tag8;
  e->_WriteLocked(start, false);
  if (iAttribs) {
    KOSPlxTextStream& out = e->_Out();
    for (const auto& a : *iAttribs) a.Stream(out);
  }
  return ref;
}

void KOSNuxXmlElement::_WriteLocked(const std::string& iUTF8, bool iEscape)
{
  KOSPlxTextStream& out = _Out();
  out.SetXmlEscaping(iEscape);
  out << std::string_view(iUTF8);
  out.SetXmlEscaping(false);
}

KOSPlxTextStream& KOSNuxXmlElement::_Out()
{
  KOSPlxTextStream& out = _writer ? _writer->buffer : S().stream;
  // IncreaseIndentation takes a difference: with the stream at 6 and the element at 2 it gets -4.
  // Elements at different depths share the stream, so this is set anew before writing.
  out.IncreaseIndentation(_indent - out.GetIndentation());
  return out;
}

void KOSNuxXmlElement::_WriteCharactersLocked(const std::string& iUTF8)
{
  // Text that arrives after the end tag is dropped, and empty text does not stop the element from
  // closing as "/>".
  if (iUTF8.empty() || _closed) return;
  if (!_hasChildren && !_hasText) _WriteLocked(">", false);
  _WriteLocked(iUTF8, true);
  _hasText = true;
}

// Writes the end tag once and returns the parent, or a null handle if there is none. A second call
// writes nothing and returns the same parent.
KOSNuxXmlElementSR KOSNuxXmlElement::_CloseLocked()
{
  if (!_closed) {
    if (_writer) {
      // Elements opened inside this one and still open close first.
      auto& open = _writer->open;
      // The search guards the loop, which would otherwise empty the stack without meeting this
      // element. Each inner close removes itself: with A, B, C open, closing A closes C, then B,
      // then writes A's end tag.
      if (std::find(open.begin(), open.end(), this) != open.end())
        while (open.back() != this) open.back()->_CloseLocked();
    }
    _WriteLocked(_hasText || _hasChildren ? "</" + _tag8 + ">\n" : std::string("/>\n"), false);
    _closed = true;
    if (_writer) {
      auto& open = _writer->open;
      const auto it = std::find(open.begin(), open.end(), this);
      if (it != open.end()) {
        open.erase(it);
        if (open.empty()) S().AppendNodeLocked(*_writer);
      }
    } else {
      S().stream.flush();
    }
  }
  return KOSNuxXmlElementSR(_parent);
}

// The parent is the writer's innermost open element, which need not be the element this is called
// on.
KOSNuxXmlElementSR KOSNuxXmlElement::AddChild(const KOSUnicodeString& iTag)
{
  Lock lock(S().mutex);
  return _MakeLocked(_writer ? _writer : S().ThreadWriter(), iTag, nullptr);
}

KOSNuxXmlElementSR KOSNuxXmlElement::AddChild(const KOSUnicodeString& iTag,
                                              const KOSNuxXmlElementAttribList& iAttribs)
{
  Lock lock(S().mutex);
  return _MakeLocked(_writer ? _writer : S().ThreadWriter(), iTag, &iAttribs);
}

void KOSNuxXmlElement::WriteCharacters(const KOSUnicodeString& iText)
{
  if (iText.IsEmpty()) return;
  const std::string text = iText.ConvertToUTF8();
  Lock lock(S().mutex);
  _WriteCharactersLocked(text);
}

KOSNuxXmlElementSR KOSNuxXmlElement::Close()
{
  Lock lock(S().mutex);
  return _CloseLocked();
}

// ---- operator<< family and manipulators ----

struct KOSNuxXmlOps {
  static std::shared_ptr<KOSNuxXmlWriter> WriterOf(const KOSNuxXmlElementSR& iElement)
  {
    return iElement->_writer ? iElement->_writer : S().ThreadWriter();
  }

  static KOSNuxXmlElementSR Text(const KOSNuxXmlElementSR& iElement, const std::string& iUTF8)
  {
    CheckElement(iElement);
    Lock lock(S().mutex);
    // These three tags hold text directly. Another element gets an "Info" child, and since that
    // child is returned, a chain such as element << "a" << "b" puts both texts into one "Info".
    if (iElement->_IsTag("Info") || iElement->_IsTag("Result") || iElement->_IsTag("Arg")) {
      iElement->_WriteCharactersLocked(iUTF8);
      return iElement;
    }
    KOSNuxXmlElementSR info = KOSNuxXmlElement::_MakeLocked(WriterOf(iElement), InfoMessage::InfoTag(), nullptr);
    info->_WriteCharactersLocked(iUTF8);
    return info;
  }

  static KOSNuxXmlElementSR Message(const KOSNuxXmlElementSR& iElement, const TraceMessage& iMessage)
  {
    CheckElement(iElement);
    iMessage.Dump();  // caller code: outside the lock
    Lock lock(S().mutex);
    // An "Info" still collecting text ends here, so that the message becomes its sibling and not
    // its child.
    if (iElement->_IsTag("Info")) iElement->_CloseLocked();
    KOSNuxXmlElementSR child =
        KOSNuxXmlElement::_MakeLocked(WriterOf(iElement), iMessage.GetTag(), &iMessage.GetAttribs());
    child->_WriteCharactersLocked(iMessage.GetText().ConvertToUTF8());
    child->_CloseLocked();
    return iElement;
  }

  static KOSNuxXmlElementSR Named(const KOSNuxXmlElementSR& iElement, const char* iTag, const KOSUnicodeString& iName)
  {
    CheckElement(iElement);
    Lock lock(S().mutex);
    // A following item ends the one before it: "Arg" a and then "Arg" b end up side by side in the
    // same block.
    if (iElement->_IsTag(iTag)) iElement->_CloseLocked();
    const KOSNuxXmlElementAttribList attribs{KOSNuxXmlElementAttrib("name", iName)};
    return KOSNuxXmlElement::_MakeLocked(WriterOf(iElement), iTag, &attribs);
  }

  static KOSNuxXmlElementSR Block(const KOSNuxXmlElementSR& iElement, const char* iTag)
  {
    Lock lock(S().mutex);
    // A null handle is accepted here, and the block then goes to the calling thread's writer.
    return KOSNuxXmlElement::_MakeLocked(iElement ? WriterOf(iElement) : S().ThreadWriter(), iTag, nullptr);
  }

  static KOSNuxXmlElementSR EndBlock(const KOSNuxXmlElementSR& iElement, const char* iItemTag)
  {
    if (!iElement) return iElement;
    Lock lock(S().mutex);
    // An item still open is closed first, which yields the block around it; otherwise the element
    // itself is taken as the block. From an "Arg" inside "Args", both close and the caller gets
    // the element that held "Args".
    KOSNuxXmlElementSR block = iElement->_IsTag(iItemTag) ? iElement->_CloseLocked() : iElement;
    return block ? block->_CloseLocked() : block;
  }
};

namespace {
template <class... A>
std::string Format(const char* iFormat, A... iArgs)
{
  // Enough for the formats used below: a 64-bit integer needs at most 20 characters. snprintf
  // would cut longer text, not overrun.
  char buf[64];
  std::snprintf(buf, sizeof buf, iFormat, iArgs...);
  return buf;
}
}  // namespace

KOSNuxXmlElementSR operator<<(const KOSNuxXmlElementSR& iElement, const KOSUnicodeString& iText)
{
  return KOSNuxXmlOps::Text(iElement, iText.ConvertToUTF8());
}

KOSNuxXmlElementSR operator<<(const KOSNuxXmlElementSR& iElement, int iValue)
{
  return KOSNuxXmlOps::Text(iElement, Format("%d", iValue));
}

KOSNuxXmlElementSR operator<<(const KOSNuxXmlElementSR& iElement, unsigned int iValue)
{
  return KOSNuxXmlOps::Text(iElement, Format("%u", iValue));
}

KOSNuxXmlElementSR operator<<(const KOSNuxXmlElementSR& iElement, double iValue)
{
  return KOSNuxXmlOps::Text(iElement, Format("%g", iValue));
}

KOSNuxXmlElementSR operator<<(const KOSNuxXmlElementSR& iElement, std::int64_t iValue)
{
  return KOSNuxXmlOps::Text(iElement, Format("%" PRId64, iValue));
}

KOSNuxXmlElementSR operator<<(const KOSNuxXmlElementSR& iElement, std::uint64_t iValue)
{
  return KOSNuxXmlOps::Text(iElement, Format("%" PRIu64, iValue));
}

KOSNuxXmlElementSR operator<<(const KOSNuxXmlElementSR& iElement, const KOSUnicodeString* iText)
{
  CheckElement(iElement);
  return iText ? iElement << *iText : iElement;
}

KOSNuxXmlElementSR operator<<(const KOSNuxXmlElementSR& iElement, const KOSTime& iTime)
{
  return KOSNuxXmlOps::Text(iElement, iTime.ConvertToString("%d/%m/%Y , %H:%M:%S").ConvertToUTF8());
}

KOSNuxXmlElementSR operator<<(const KOSNuxXmlElementSR& iElement, const KOSString* iText)
{
  CheckElement(iElement);
  // The bytes are passed on unconverted, so they must already be UTF-8. A null pointer adds
  // nothing.
  return iText ? KOSNuxXmlOps::Text(iElement, iText->Bytes()) : iElement;
}

KOSNuxXmlElementSR operator<<(const KOSNuxXmlElementSR& iElement, const InfoMessage&)
{
  // Nothing is opened yet, because Text creates the "Info" element once there is something to put
  // in it.
  CheckElement(iElement);
  return iElement;
}

KOSNuxXmlElementSR operator<<(const KOSNuxXmlElementSR& iElement, const TraceMessage& iMessage)
{
  return KOSNuxXmlOps::Message(iElement, iMessage);
}

KOSNuxXmlElementSR operator<<(const KOSNuxXmlElementSR& iElement, const KOSNuxXmlArgName& iName)
{
  return KOSNuxXmlOps::Named(iElement, "Arg", iName.name);
}

KOSNuxXmlElementSR operator<<(const KOSNuxXmlElementSR& iElement, const KOSNuxXmlResultName& iName)
{
  return KOSNuxXmlOps::Named(iElement, "Result", iName.name);
}

KOSNuxXmlElementSR operator<<(const KOSNuxXmlElementSR& iElement, KOSNuxXmlManipulator iManipulator)
{
  CheckElement(iElement);
  return iManipulator(iElement);
}

KOSNuxXmlElementSR EndXmlMessage(const KOSNuxXmlElementSR& iElement)
{
  return iElement ? iElement->Close() : iElement;
}

KOSNuxXmlElementSR EndXmlInfoMessage(const KOSNuxXmlElementSR& iElement) { return EndXmlMessage(iElement); }

KOSNuxXmlElementSR EndXmlPerfoMessage(const KOSNuxXmlElementSR& iElement) { return EndXmlMessage(iElement); }

KOSNuxXmlElementSR StartArgs(const KOSNuxXmlElementSR& iElement) { return KOSNuxXmlOps::Block(iElement, "Args"); }

KOSNuxXmlElementSR EndArgs(const KOSNuxXmlElementSR& iElement) { return KOSNuxXmlOps::EndBlock(iElement, "Arg"); }

KOSNuxXmlElementSR Results(const KOSNuxXmlElementSR& iElement) { return KOSNuxXmlOps::Block(iElement, "Results"); }

KOSNuxXmlElementSR EndResults(const KOSNuxXmlElementSR& iElement)
{
  return KOSNuxXmlOps::EndBlock(iElement, "Result");
}
