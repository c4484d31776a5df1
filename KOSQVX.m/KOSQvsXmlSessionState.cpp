#include "KOSQvsXmlSessionState.h"

#include <algorithm>

KOSQvsXmlSessionState& KOSQvsXmlSessionState::Get()
{
  static KOSQvsXmlSessionState* state = new KOSQvsXmlSessionState();
  return *state;
}

namespace {

// Set when this thread's writer is destroyed: at the thread's end, or, for
// the main thread, at exit before the static objects whose destructors may
// still write a message (the process's incident collector does).
thread_local bool tWriterGone = false;

struct ThreadWriterHolder {
  std::shared_ptr<KOSNuxXmlWriter> writer = std::make_shared<KOSNuxXmlWriter>();
  ~ThreadWriterHolder() { tWriterGone = true; }
};

}  // namespace

std::shared_ptr<KOSNuxXmlWriter> KOSQvsXmlSessionState::ThreadWriter()
{
  // After its destruction a message gets a writer of its own.
  if (tWriterGone) return std::make_shared<KOSNuxXmlWriter>();
  thread_local ThreadWriterHolder holder;
  return holder.writer;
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
