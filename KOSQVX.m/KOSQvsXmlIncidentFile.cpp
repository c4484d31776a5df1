// The incident file of the XML trace session and the KOSError row of the
// element operators.

#include <string>

#include "KOSError.h"
#include "KOSFile.h"
#include "KOSIQvxIncidentCell.h"
#include "KOSNuxXmlElement.h"
#include "KOSQvsXmlSessionState.h"
#include "KOSQvsXmlTraces.h"

namespace {

const char* TypeLetter(int iType)
{
  switch (iType) {
    case 1: return "F";
    case 3: return "W";
    case 4: return "I";
    default: return "E";
  }
}

// "[key catalog]", or the form of a solved error.
KOSUnicodeString BracketText(const KOSError& iError)
{
  const std::string key = iError.GetMsgId();
  if (key == "QVX_Solved_Error") {
    const KOSListValKOSUnicodeString& p = iError.GetNLSParametersArray();
    if (p.Size() != 3) return KOSUnicodeString(key);
    // Second parameter, then the one at count - 2: the second again.
    return KOSUnicodeString("[") + p[1] + " " + p[p.Size() - 2] + "]";
  }
  const std::string catalog = iError.GetMsgCatalog();
  return KOSUnicodeString("[" + (key.empty() ? std::string("Unknown key") : key) + " " +
                          (catalog.empty() ? std::string("Unknown catalog") : catalog) + "]");
}

// The cell's source and message, each line ended.
KOSUnicodeString CellText(KOSError& iError)
{
  KOSUnicodeString text;
  const KOSIQvxIncidentCell_var cell = KOSIQvxIncidentCell_var::Query(&iError);
  if (!cell) return text;
  const KOSUnicodeString source = cell->GetSource();
  if (!source.IsEmpty()) text += source + "\n";
  text += cell->GetMessage();
  if (!text.IsEmpty()) text += "\n";
  return text;
}

HRESULT WriteAll(unsigned int iDescriptor, const std::string& iText)
{
  std::size_t written = 0;
  const HRESULT hr = KOSFWrite(iDescriptor, iText.data(), iText.size(), &written);
  if (FAILED(hr)) return hr;
  return written == iText.size() ? S_OK : E_FAIL;
}

}  // namespace

HRESULT KOSQvsXmlTraces::ErrorToFile(KOSError& iError, unsigned int iDescriptor, KOSUnicodeString& oText)
{
  // The texts come first: building them reads message catalogs, which must
  // not happen under the session lock (a catalog logs its faults, and the
  // logged-error hook takes that lock).
  const KOSUnicodeString record = BracketText(iError) + "[" + TypeLetter(iError.GetInformationOnErrorType()) + "]";
  const KOSUnicodeString cellText = CellText(iError);
  oText = record + cellText;

  auto& s = KOSQvsXmlSessionState::Get();
  // One record of one thread at a time, and the "-> Idx" line names the node
  // that is the last one while the record is written.
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  unsigned int descriptor = iDescriptor;
  const bool owned = descriptor == 0;
  if (owned) {
    // Outside a session (or without a session directory) there is no file.
    if (!s.isActive.load() || s.errorStackDir.empty()) return S_OK;
    const HRESULT hr = KOSFOpen(s.errorStackDir + "/KOSIQvxIncidentCollector.txt", "a", descriptor);
    if (FAILED(hr)) return hr;
  }
  std::string head;
  if (owned) head = "-> Idx " + std::to_string(s.currentTraceId - 1) + " " + s.currentTag.ConvertToUTF8() + "\n";
  head += record.ConvertToUTF8() + "\n";
  HRESULT hr = WriteAll(descriptor, head);
  if (SUCCEEDED(hr)) hr = WriteAll(descriptor, cellText.ConvertToUTF8() + "\n");
  if (owned) {
    const HRESULT closed = KOSFClose(descriptor);
    if (SUCCEEDED(hr) && FAILED(closed)) hr = closed;
  }
  return hr;
}

KOSNuxXmlElementSR operator<<(const KOSNuxXmlElementSR& iElement, const KOSError& iError)
{
  KOSUnicodeString text;
  KOSQvsXmlTraces::ErrorToFile(const_cast<KOSError&>(iError), 0, text);
  return iElement << text;
}
