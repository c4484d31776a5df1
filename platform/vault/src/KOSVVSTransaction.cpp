/*
 * Keeps a transaction's parameters as name and value pairs in a list searched from the front.
 * Setting a known name overwrites its value in place, so its index stays the same.
 */
#include "KOSVVSTransaction.h"

HRESULT KOSVVSTransaction::SetParameter(const KOSUnicodeString& iName, const KOSUnicodeString& iValue)
{
  if (iName.IsEmpty()) return E_INVALIDARG;
  for (auto& parameter : _parameters)
    if (parameter.first == iName) {
      parameter.second = iValue;
      return S_OK;
    }
  _parameters.emplace_back(iName, iValue);
  return S_OK;
}

HRESULT KOSVVSTransaction::GetParameter(const KOSUnicodeString& iName, KOSUnicodeString& oValue) const
{
  for (const auto& parameter : _parameters)
    if (parameter.first == iName) {
      oValue = parameter.second;
      return S_OK;
    }
  // An unknown name is not a failure code, and oValue keeps what the caller had in it.
  return S_FALSE;
}

HRESULT KOSVVSTransaction::GetParameter(int iIndex, KOSUnicodeString& oName, KOSUnicodeString& oValue) const
{
  if (iIndex < 0 || iIndex >= GetParameterCount()) return E_INVALIDARG;
  oName = _parameters[static_cast<std::size_t>(iIndex)].first;
  oValue = _parameters[static_cast<std::size_t>(iIndex)].second;
  return S_OK;
}
