#pragma once

#include <string>
#include <vector>

#include "KOSQvxMetaDataCacheServices.h"

// Test access to the business logic's side of the metadata front.
struct KOSQvxMetaDataCacheServicesAccess {
  static HRESULT CleanAll() { return KOSQvxMetaDataCacheServices::CleanAll(); }
  static HRESULT CleanPartial() { return KOSQvxMetaDataCacheServices::CleanPartial(); }
};

namespace kostest {

// A metadata manager that records what it is asked and answers as told.
class FakeMetaDataManager : public KOSQvxMetaDataCacheLifeCycleManager {
 public:
  HRESULT initResult = S_OK;
  HRESULT countResult = S_OK;
  unsigned int count = 0;
  std::string directory;           // given to Init
  unsigned int maxElements = 0;    // given to Init
  std::vector<int> removed;        // each RemoveElements argument
  int cleanAlls = 0;

  HRESULT Init(const KOSUnicodeString& iDirectory, unsigned int, unsigned int iMaxElements, unsigned char) override
  {
    directory = iDirectory.ConvertToUTF8();
    maxElements = iMaxElements;
    return initResult;
  }
  HRESULT Reserved1() override { return E_NOTIMPL; }
  HRESULT GetElementsCount(unsigned int& oCount) override
  {
    if (SUCCEEDED(countResult)) oCount = count;
    return countResult;
  }
  HRESULT RemoveElements(int iCount) override
  {
    removed.push_back(iCount);
    return S_OK;
  }
  HRESULT Reserved2() override { return E_NOTIMPL; }
  HRESULT CleanAll() override
  {
    ++cleanAlls;
    return S_OK;
  }
};

}  // namespace kostest
