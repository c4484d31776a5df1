#pragma once

#include "KOSIQvxIncidentCollector.h"
#include "KOSMetaClass.h"

class KOSQvxIncidentCollector;

// Walks the entries of one collector by position. It visits the entries that
// existed when it was made or reset; entries removed meanwhile shorten the
// walk. One thread at a time.
class KOSQvxIncidentIterator : public KOSIQvxIncidentIterator {
  KOS_DECLARE_CLASS

 public:
  // Holds a reference on iCollector.
  KOSQvxIncidentIterator(KOSQvxIncidentCollector* iCollector, const KOSString& iFilter);

  HRESULT Reset() override;
  HRESULT Next(KOSIQvxIncidentCell_var& oCell) override;

 protected:
  ~KOSQvxIncidentIterator() override;

 private:
  KOSQvxIncidentCollector* _collector;  // holds one reference
  int _position = 1;                    // 1-based
  int _count = 0;
  KOSString _filter;                    // empty: every cell
};
