#pragma once

#include <atomic>
#include <cstdint>

#include "KOSHResult.h"
#include "KOSPlxEventController.h"
#include "KOSQvxAuditLogMgt.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

// Listens to the asynchronous request notifier between StartTracing and
// EndTracing and adds up the bytes that "update" events report. For a name
// holding "jOVQ" it writes a begin and an end record into the audit log.
// StartTracing and EndTracing run on the owner's thread; Receive runs on any
// emitting thread, so the byte counts are atomic (64 bits: they do not wrap
// past 2 GiB).
class KOSQVX_EXPORT KOSAsyncLogListener : public KOSPlxEventListener {
 public:
  explicit KOSAsyncLogListener(const KOSUnicodeString& iName);
  ~KOSAsyncLogListener() override;

  // Registers with the notifier (and begins the audit record); 0.
  virtual HRESULT StartTracing();
  // Writes the end record, then unregisters in every case; 0.
  virtual HRESULT EndTracing();

  const KOSUnicodeString& GetName() const { return _name; }
  std::int64_t GetWrittenBytes() const { return _writtenBytes.load(std::memory_order_relaxed); }
  std::int64_t GetReadBytes() const { return _readBytes.load(std::memory_order_relaxed); }

 private:
  void Receive(KOSPlxEventContext& iContext) override;
  HRESULT HandleEventUpdate(const KOSPlxAny& iValue);
  bool IsCommand() const;

  KOSQvxAuditLogMgt _auditLog;
  KOSUnicodeString _name;
  std::atomic<std::int64_t> _writtenBytes{0};
  std::atomic<std::int64_t> _readBytes{0};
  unsigned int _times = 0;
};
