#include "KOSNuxTraceMessage.h"

int KOSNuxXmlElementAttrib::Compare(const KOSNuxXmlElementAttrib& a, const KOSNuxXmlElementAttrib& b)
{
  return a._name.Compare(b._name);
}

const KOSUnicodeString& InfoMessage::InfoTag()
{
  static const KOSUnicodeString tag("Info");
  return tag;
}

KOSNuxXmlArgName AddArg(const KOSUnicodeString& iName) { return {iName}; }
KOSNuxXmlResultName AddResult(const KOSUnicodeString& iName) { return {iName}; }
KOSNuxXmlResultName Result(const KOSUnicodeString& iName) { return {iName}; }
