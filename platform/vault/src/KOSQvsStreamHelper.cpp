#include "KOSQvsStreamHelper.h"

HRESULT KOSQvsStreamHelper::WriteEndian()
{
  if (FAILED(GetStatus())) return GetStatus();
  SetEndianness(KOSPlxEndiannessExplicit);
  const unsigned char mark[2] = {0xFF, 0xFE};
  return WriteBytes(mark, 2);
}

HRESULT KOSQvsStreamHelper::ReadEndian()
{
  if (FAILED(GetStatus())) return GetStatus();
  unsigned char mark[2] = {0, 0};
  const HRESULT hr = ReadBytes(mark, 2);
  if (FAILED(hr)) return hr;
  if (mark[0] != 0xFF || mark[1] != 0xFE) return _markState = E_FAIL;
  SetEndianness(KOSPlxEndiannessExplicit);
  return S_OK;
}

HRESULT KOSQvsStreamHelper::ReadUInt(std::uint32_t& oValue)
{
  if (FAILED(GetStatus())) return GetStatus();
  return ReadSize(oValue);
}
