// Child process of the timeline chart tests: "generate <chart file>" draws a
// plain one-node chart with the XML trace session open and prints the code.

#include <cstdio>
#include <string>

#include "KOSPlxJsonObject.h"
#include "KOSQvsXmlTraces.h"
#include "KOSQvxGanttDiagramGenerator.h"

int main(int argc, char** argv)
{
  if (argc != 3 || std::string(argv[1]) != "generate") return 2;
  if (KOSQvsXmlTraces::StartTrace() != S_OK) return 3;
  KOSPlxJsonObject statistics, configuration;
  statistics.LoadFromString(R"({"type":"T","nameColumnValue":"n","typeColumnValue":"t","startTimeValue":0,"endTimeValue":1})");
  configuration.PutString("outputFilePath", KOSUnicodeString(argv[2]));
  const HRESULT hr = KOSQvxGanttDiagramGenerator(statistics, configuration).Generate();
  std::printf("code 0x%08X\n", static_cast<unsigned>(hr));
  KOSQvsXmlTraces::StopTrace();
  return 0;
}
