#pragma once

#include <array>
#include <string>
#include <vector>

#include "KOSMetaClass.h"
#include "KOSIQvxCuteIOMonitor.h"

// Monitors for the analysers' tests. KOSTestCacheMonitor is a kind of the
// debugging cache monitor and keeps the five texts of each access it is
// given; KOSTestPlainMonitor is a monitor of no debugging kind.
class KOSTestPlainMonitor : public KOSIQvxCuteIOMonitor {
 public:
  using Access = std::array<std::string, 5>;

  void OnCommit(const KOSUuid&, const KOSUnicodeString&, int&) override {}
  void OnTransactionCreated() override {}
  void OnTransactionEnding() override {}

  void OnCacheAccess(const KOSUnicodeString& iFirstUrl, const KOSUnicodeString& iTime, const KOSUnicodeString& iAction,
                     const KOSUnicodeString& iSecondUrl, const KOSUnicodeString& iLast) override
  {
    accesses.push_back({iFirstUrl.ConvertToUTF8(), iTime.ConvertToUTF8(), iAction.ConvertToUTF8(),
                        iSecondUrl.ConvertToUTF8(), iLast.ConvertToUTF8()});
  }
  KOSMetaClass* GetMetaObject() const override
  {
    static KOSMetaClass* const sMeta =
        KOSMetaClass::Define("KOSTestPlainMonitor", KOSBaseUnknown::MetaObject(), nullptr, nullptr);
    return sMeta;
  }

  std::vector<Access> accesses;
};

class KOSTestCacheMonitor : public KOSTestPlainMonitor {
 public:
  KOSMetaClass* GetMetaObject() const override
  {
    static KOSMetaClass* const sMeta = KOSMetaClass::Define(
        "KOSTestCacheMonitor",
        KOSMetaClass::Define("KOSNuxDebugToolCacheMonitor", KOSBaseUnknown::MetaObject(), nullptr, nullptr), nullptr,
        nullptr);
    return sMeta;
  }
};
