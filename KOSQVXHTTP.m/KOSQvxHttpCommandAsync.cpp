/*
 * Moves heap-allocated messages from the posting thread to the main thread and hands each to the
 * target as progress or completion. Post gives the message to the queue, and Handler or
 * DiscardData deletes it at the other end.
 */
#include "KOSQvxHttpCommandAsync.h"

#include "KOSAsyncTrace.h"
#include "KOSFatalCheck.h"

HRESULT KOSQvxHttpCommandAsync::Post(KOSQvxHttpMessage* iMessage)
{
  // Set before queuing, so the flag is already visible when the main thread handles the message.
  _handledByReceive.store(true);
  const HRESULT hr = PostDataMessage(iMessage, 0);
  if (FAILED(hr)) delete iMessage;
  return hr;
}

void KOSQvxHttpCommandAsync::ReceiveMessage(const KOSQvxHttpMessage& iMessage)
{
  KOSAsync::Trace trace("ASYNC");
  trace.StartNewTrace(KOSAsync::TraceInfo)
      << "KOSQvxHttpCommandAsync::ReceiveMessage request ID : " << static_cast<unsigned long long>(iMessage.requestId)
      << " ; last message : " << (iMessage.moreToCome ? "false" : "true") << " - httpCode "
      << static_cast<unsigned int>(iMessage.httpCode) << " - downloadStatus " << static_cast<long>(iMessage.downloadStatus)
      << " - lastBufferSize " << static_cast<unsigned long long>(iMessage.size) << KOSAsync::EoT();
  // Tested before the target is touched, since it may be gone after Detach.
  if (_detached) return;
  KOS_FATAL_CHECK(_pPlatform);
  if (iMessage.moreToCome)
    _pPlatform->OnProgress(iMessage.requestId, iMessage.size, iMessage.serial);
  else
    _pPlatform->onAsyncHttpCompleted(iMessage.requestId, iMessage.httpCode, iMessage.downloadStatus, iMessage.serial);
}

void KOSQvxHttpCommandAsync::Handler(void* iData, int)
{
  auto* message = static_cast<KOSQvxHttpMessage*>(iData);
  ReceiveMessage(*message);
  delete message;
}

void KOSQvxHttpCommandAsync::DiscardData(void* iData) { delete static_cast<KOSQvxHttpMessage*>(iData); }
