#include "KOSQvsXmlSessionState.h"

#include <algorithm>

KOSQvsXmlSessionState& KOSQvsXmlSessionState::Get()
{
  static KOSQvsXmlSessionState* state = new KOSQvsXmlSessionState();
  return *state;
}

std::shared_ptr<KOSNuxXmlWriter> KOSQvsXmlSessionState::ThreadWriter()
{
  thread_local std::shared_ptr<KOSNuxXmlWriter> writer = std::make_shared<KOSNuxXmlWriter>();
  return writer;
}

void KOSQvsXmlSessionState::AppendNodeLocked(KOSNuxXmlWriter& ioWriter)
{
  if (ioWriter.generation == generation && head) {
    stream.DecreaseIndentation(stream.GetIndentation());
    stream << ioWriter.buffer.ToUTF8String().view();
    stream.flush();
  }
  ioWriter.buffer.Close();
}

bool KOSQvsXmlSessionState::HasStackRequest(const KOSUnicodeString& iValue) const
{
  return std::find(stackRequest.begin(), stackRequest.end(), iValue) != stackRequest.end();
}

bool KOSQvsXmlSessionState::HasParam(const char* iValue) const
{
  const KOSUnicodeString value(iValue);
  return std::find(aliasRequest.begin(), aliasRequest.end(), value) != aliasRequest.end();
}
