#pragma once

#include "KOSUnicodeString.h"
#include "KOSVVSUrl.h"

// The value that names one stream resource: its vault URL, a 32-bit stamp and
// its late type. Plain value, copied freely; no locking.
class KOSQvxResourceReference {
 public:
  KOSQvxResourceReference() = default;
  KOSQvxResourceReference(const KOSVVSUrl& iUrl, int iWMStamp, const KOSUnicodeString& iLateType)
      : _url(iUrl), _wmStamp(iWMStamp), _lateType(iLateType)
  {
  }
  KOSQvxResourceReference(const KOSQvxResourceReference&) = default;
  KOSQvxResourceReference& operator=(const KOSQvxResourceReference&) = default;
  virtual ~KOSQvxResourceReference() = default;

  const KOSVVSUrl& GetVVSUrl() const { return _url; }
  int GetWMStamp() const { return _wmStamp; }
  const KOSUnicodeString& GetLateType() const { return _lateType; }

 private:
  KOSVVSUrl _url;
  int _wmStamp = 0;
  KOSUnicodeString _lateType;
};
