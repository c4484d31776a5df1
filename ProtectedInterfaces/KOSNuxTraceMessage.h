#pragma once

#include <vector>

#include "KOSQvxExport.h"

class KOSPlxTextStream;
#include "KOSUnicodeString.h"

// One attribute of an XML trace element.
class KOSQVX_EXPORT KOSNuxXmlElementAttrib {
 public:
  KOSNuxXmlElementAttrib() = default;
  KOSNuxXmlElementAttrib(KOSUnicodeString iName, KOSUnicodeString iValue)
      : _name(std::move(iName)), _value(std::move(iValue)) {}
  const KOSUnicodeString& GetName() const { return _name; }
  const KOSUnicodeString& GetValue() const { return _value; }
  // Orders two attributes by name: negative, 0 or positive.
  static int Compare(const KOSNuxXmlElementAttrib& a, const KOSNuxXmlElementAttrib& b);
  // Writes ' name="value"', the value XML-escaped.
  void Stream(KOSPlxTextStream& ioStream) const;

 private:
  KOSUnicodeString _name;
  KOSUnicodeString _value;
};

// Attributes in insertion order.
using KOSNuxXmlElementAttribList = std::vector<KOSNuxXmlElementAttrib>;

// A tagged child that a caller attaches to a trace node: streaming it into a
// node calls Dump() (which fills attributes and text) and writes one closed
// child element. Plain value; not shared between threads while dumped.
class KOSQVX_EXPORT TraceMessage {
 public:
  explicit TraceMessage(const KOSUnicodeString& iTag) : _tag(iTag) {}
  TraceMessage(const TraceMessage&) = default;
  TraceMessage& operator=(const TraceMessage&) = default;
  virtual ~TraceMessage() = default;

  virtual void Dump() const = 0;
  const KOSUnicodeString& GetTag() const { return _tag; }
  const KOSUnicodeString& GetText() const { return _text; }
  const KOSNuxXmlElementAttribList& GetAttribs() const { return _attribs; }

 protected:
  void SetAttribute(const KOSNuxXmlElementAttrib& iAttrib) const { _attribs.push_back(iAttrib); }
  void SetAttribute(const KOSUnicodeString& iName, const KOSUnicodeString& iValue) const
  {
    _attribs.emplace_back(iName, iValue);
  }

  KOSUnicodeString _tag;
  KOSUnicodeString _text;  // set by derived messages
  mutable KOSNuxXmlElementAttribList _attribs;
};

// The default message of a node: tag "Info", nothing else. Streaming it adds
// no child.
class KOSQVX_EXPORT InfoMessage : public TraceMessage {
 public:
  InfoMessage() : TraceMessage(InfoTag()) {}
  void Dump() const override {}
  static const KOSUnicodeString& InfoTag();
};

// Names of a traced call's arguments and results (see StartArgs/Results).
struct KOSNuxXmlArgName {
  KOSUnicodeString name;
};
struct KOSNuxXmlResultName {
  KOSUnicodeString name;
};
KOSQVX_EXPORT KOSNuxXmlArgName AddArg(const KOSUnicodeString& iName);
KOSQVX_EXPORT KOSNuxXmlResultName AddResult(const KOSUnicodeString& iName);
KOSQVX_EXPORT KOSNuxXmlResultName Result(const KOSUnicodeString& iName);
