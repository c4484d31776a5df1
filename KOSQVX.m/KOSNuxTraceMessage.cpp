/*
 * Writes XML attributes for trace elements and supplies the small name holders that the stream
 * operators take.
 */
#include "KOSNuxTraceMessage.h"

#include "KOSPlxTextStream.h"

int KOSNuxXmlElementAttrib::Compare(const KOSNuxXmlElementAttrib& a, const KOSNuxXmlElementAttrib& b)
{
  // Only names count, so two attributes with one name and different values compare equal.
  return a._name.Compare(b._name);
}

void KOSNuxXmlElementAttrib::Stream(KOSPlxTextStream& ioStream) const
{
  const bool escaping = ioStream.IsXmlEscaping();
  // Escaping must cover the value but not the surrounding markup.
  ioStream.SetXmlEscaping(false);
  ioStream << " " << _name << "=\"";
  ioStream.SetXmlEscaping(true);
  ioStream << _value;
  ioStream.SetXmlEscaping(false);
  ioStream << "\"";
  ioStream.SetXmlEscaping(escaping);
}

const KOSUnicodeString& InfoMessage::InfoTag()
{
  static const KOSUnicodeString tag("Info");
  return tag;
}

KOSNuxXmlArgName AddArg(const KOSUnicodeString& iName) { return {iName}; }
KOSNuxXmlResultName AddResult(const KOSUnicodeString& iName) { return {iName}; }
KOSNuxXmlResultName Result(const KOSUnicodeString& iName) { return {iName}; }
