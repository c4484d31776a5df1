/*
 * Carries a number and a word through a binary stream and lets the word decide how a run ends.
 * Stream writes the number, the word's length and its bytes, and Unstream must read them in that
 * same order. A static registration makes the class available by name.
 */
#include "KOSTestTaskMP.h"

#include <string>

#include "KOSPLMQLStandIn.h"

KOS_DEFINE_CLASS(KOSTestTaskMP, KOSBaseUnknown, nullptr, "KOSTest")

namespace {
KOSRegisterAdapter sTestTask("KOSTestTaskMP", IID_KOSIPLMTaskMP,
                             [] { return static_cast<KOSBaseUnknown*>(new KOSTestTaskMP); });
}

HRESULT KOSTestTaskMP::Stream(KOSIPlxBinaryStream* iStream)
{
  if (failStream) return E_FAIL;
  const auto length = static_cast<std::uint32_t>(word.size());
  iStream->Write(&number, sizeof number);
  iStream->Write(&length, sizeof length);
  return iStream->Write(word.data(), length);
}

HRESULT KOSTestTaskMP::Unstream(KOSIPlxBinaryStream* iStream)
{
  std::uint32_t length = 0;
  if (iStream->Read(&number, sizeof number) != sizeof number) return E_FAIL;
  // The limit is checked before the resize, so a damaged length cannot demand gigabytes.
  if (iStream->Read(&length, sizeof length) != sizeof length || length > 1000) return E_FAIL;
  word.resize(length);
  return iStream->Read(word.data(), length) == length ? S_OK : E_FAIL;
}

HRESULT KOSTestTaskMP::Run(KOSIPLMCompRecordReadSet*& oResult)
{
  oResult = nullptr;
  if (word == "fail") return E_FAIL;
  if (word != "records") return S_OK;
  oResult = new KOSIPLMCompRecordReadSet;
  // A number of 0 or less gives an empty set, not a null one.
  for (int i = 1; i <= number; ++i) {
    auto* record = new KOSIPLMCompRecordRead(KOSUnicodeString(("r" + std::to_string(i)).c_str()));
    oResult->Add(record, 0);
    record->Release();
  }
  return S_OK;
}
