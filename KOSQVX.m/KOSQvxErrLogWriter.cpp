/*
 * Reports a critical error to the system log as a record of named fields, to the XML trace while a
 * session is open, and to stderr in the development stage. Dump drives this and passes each field
 * through AddField, which flattens the value to one line.
 */
#include "KOSQvxErrLogWriter.h"

#include <cstdio>
#include <string>

#include "KOSEnv.h"
#include "KOSQvsXmlTraces.h"

namespace {
const char kAnalysis[] =
    "An critical error was encountered ! Please look for the error code information into the documentation page.";
}

void KOSQvxErrLogWriter::AddField(KOSSysErrLogExHandle iHandle, const char* iName, const KOSUnicodeString& iValue)
{
  // An empty value leaves the field out of the record altogether.
  if (iValue.IsEmpty()) return;
  std::string value = iValue.ConvertToUTF8();
  std::string oneLine;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Only a carriage return followed by a newline is dropped; a lone one stays. One leading
    // newline is then removed and the others become spaces, so "\r\na\r\nb" ends as "a b".
    if (value[i] == '\r' && i + 1 < value.size() && value[i + 1] == '\n') continue;
    oneLine += value[i];
  }
  if (!oneLine.empty() && oneLine[0] == '\n') oneLine.erase(0, 1);
  for (char& c : oneLine)
    if (c == '\n') c = ' ';
  KOSSysErrLogExAddField(iHandle, iName, oneLine.c_str());
}

void KOSQvxErrLogWriter::Dump(const KOSUnicodeString& iErrorCode)
{
  const KOSSysErrLogExHandle record = KOSSysErrLogExBegin("Infra Critical Error", 1);
  AddField(record, "Analysis", kAnalysis);
  AddField(record, "Error Code", iErrorCode);
  KOSSysErrLogExEnd(record);

  const KOSUnicodeString text = KOSUnicodeString(kAnalysis) + " Error code : " + iErrorCode;
  if (KOSQvsXmlTraces::IsActive())
    KOSQvsXmlTraces::GetQvsErrorXmlTracer("QVS", "Infra Critical Error") << text << EndXmlMessage;
  if (KOSDevelopmentStage(0) != 0)
    std::fprintf(stderr, "[E] %s(%d): %s\n", __FILE__, __LINE__, text.ConvertToUTF8().c_str());
}
