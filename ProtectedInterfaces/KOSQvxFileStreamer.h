#pragma once

#include "KOSHResult.h"
#include "KOSPlxList.h"
#include "KOSPlxSharable.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

class KOSILockBytes2;
class KOSQvxCioUrlUsageCtx;

// One stream that a file streamer writes among several (see
// KOSQvxCioGenerator::StreamsMultipleFilesInCache). Implemented by the
// calling library; counted, used on the caller's thread.
class KOSQVX_EXPORT KOSQvxStreamHandle : public KOSPlxSharable {
 public:
  ~KOSQvxStreamHandle() override;
  // The late type of the stream. The base has none: a fatal check.
  virtual KOSUnicodeString GetOutputFormat() const;
  // Keeps the usage context that the stream is written through; the base
  // keeps nothing.
  virtual void SetUsageContext(const KOSQvxCioUrlUsageCtx* iContext);
  // Takes the lock-bytes of the kept usage context; the base: E_NOTIMPL.
  virtual HRESULT SetILockBytes();
};

// What a calling library hands to the generator to write new streams of the
// cache: one generated file (GenerateFile) or a list of stream handles
// written together (GenerateFiles). Counted, used on the caller's thread.
class KOSQVX_EXPORT KOSQvxFileStreamer : public KOSPlxSharable {
 public:
  ~KOSQvxFileStreamer() override;
  // Writes the one generated file into iBytes; the base: E_NOTIMPL.
  virtual HRESULT GenerateFile(KOSILockBytes2& iBytes);
  // The late type of the generated stream; the base: "undefined".
  virtual KOSUnicodeString ExtensionGenerated();
  // Writes every handle's stream; the base: E_NOTIMPL.
  virtual HRESULT GenerateFiles(KOSPlxList<KOSQvxStreamHandle>& iHandles);
  virtual KOSPlxList<KOSQvxStreamHandle>& GetStreamHandles();

 protected:
  KOSPlxList<KOSQvxStreamHandle> _handles;
};
