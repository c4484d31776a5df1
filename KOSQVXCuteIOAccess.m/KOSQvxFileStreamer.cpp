/*
 * Gives handles and streamers default answers, which a subclass replaces for the streaming call it
 * is used with.
 */
#include "KOSQvxFileStreamer.h"

#include "KOSFatalCheck.h"

KOSQvxStreamHandle::~KOSQvxStreamHandle() = default;

KOSUnicodeString KOSQvxStreamHandle::GetOutputFormat() const
{
  // A handle that does not say its late type cannot be saved.
  KOSFatalCheckFailed("KOSQvxStreamHandle::GetOutputFormat not implemented", __FILE__, __LINE__);
}

void KOSQvxStreamHandle::SetUsageContext(const KOSQvxCioUrlUsageCtx*) {}

HRESULT KOSQvxStreamHandle::SetILockBytes() { return E_NOTIMPL; }

KOSQvxFileStreamer::~KOSQvxFileStreamer() = default;

// Left as it is, it makes the single-file streaming call fail.
HRESULT KOSQvxFileStreamer::GenerateFile(KOSILockBytes2&) { return E_NOTIMPL; }

// The generator takes this as the late type of the saved stream unless a subclass names its own.
KOSUnicodeString KOSQvxFileStreamer::ExtensionGenerated() { return KOSUnicodeString("undefined"); }

HRESULT KOSQvxFileStreamer::GenerateFiles(KOSPlxList<KOSQvxStreamHandle>&) { return E_NOTIMPL; }

KOSPlxList<KOSQvxStreamHandle>& KOSQvxFileStreamer::GetStreamHandles() { return _handles; }
