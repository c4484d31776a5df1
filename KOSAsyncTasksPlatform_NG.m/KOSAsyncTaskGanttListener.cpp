/*
 * Writes two files when a root task completes: its statistics as JSON, then a text chart drawn
 * from the same data. HandleTaskCompleted does the work, and the other notifications just return
 * S_OK. Both paths share one base, built from the trace root and the task's label or id. A missing
 * output location is passed over quietly, but a chart that cannot be generated is reported as
 * E_FAIL.
 */
#include "KOSAsyncTaskGanttListener.h"

#include <cstdio>
#include <string>

#include "KOSAsyncStatistics.h"
#include "KOSAsyncTaskContextBase_NG.h"
#include "KOSAsyncTraceDirectory.h"
#include "KOSEnv.h"
#include "KOSNuxTraceMessage.h"
#include "KOSNuxXmlElement.h"
#include "KOSPlxJsonArray.h"
#include "KOSPlxTextStream.h"
#include "KOSQvsXmlTraces.h"
#include "KOSQvxGanttDiagramGenerator.h"

namespace {

// Only the presence of the variable counts, so even an empty value turns the chart off. The static
// reads it once, and later changes to the environment have no effect.
bool ChartDisabled()
{
  static const bool disabled = KOSGetEnv("DISABLE_DUMP_JOVQ_GANTT_DIAGRAM") != nullptr;
  return disabled;
}

// The file-name part of a task: its label, or its id as 32 hexadecimal
// digits when it has none (a root physical task), so that root tasks do not
// overwrite each other's files.
KOSUnicodeString FileName(const KOSAsyncTaskContextBase_NG& iContext)
{
  if (!iContext._TaskLabel.IsEmpty()) return iContext._TaskLabel;
  std::string hex;
  for (std::uint8_t byte : iContext._TaskId.GetBytes()) {
    // Two digits and the terminating null. The zero padding keeps the width fixed: byte 0x0a gives
    // "0a", so 16 bytes give 32 digits.
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", byte);
    hex += digits;
  }
  return KOSUnicodeString(hex);
}

KOSPlxJsonObject NodeType(const char* iName, const char* iChar, const char* iTypeColumn)
{
  KOSPlxJsonObject type;
  type.PutString("name", KOSUnicodeString(iName));
  type.PutString("representationChar", KOSUnicodeString(iChar));
  type.PutString("nameColumnField", KOSUnicodeString("name"));
  type.PutString("typeColumnValue", KOSUnicodeString(iTypeColumn));
  // These paths must follow the JSON layout of KOSAsyncTaskStatistics::GetJson, which puts
  // startTime and endTime inside lifeCycle.
  type.PutString("startTimeField", KOSUnicodeString("$['lifeCycle']['startTime']['timestampMs']"));
  type.PutString("endTimeField", KOSUnicodeString("$['lifeCycle']['endTime']['timestampMs']"));
  return type;
}

}  // namespace

KOSAsyncTaskGanttListener::KOSAsyncTaskGanttListener() : KOSAsyncTaskListener(KOSUnicodeString()), _rootOnly(true) {}

KOSAsyncTaskGanttListener::~KOSAsyncTaskGanttListener() = default;

HRESULT KOSAsyncTaskGanttListener::StartTracing() { return S_OK; }
HRESULT KOSAsyncTaskGanttListener::EndTracing() { return S_OK; }
HRESULT KOSAsyncTaskGanttListener::HandleTaskScheduled(KOSAsyncTaskContextBase_NG&) { return S_OK; }
HRESULT KOSAsyncTaskGanttListener::HandleTaskRunning(KOSAsyncTaskContextBase_NG&) { return S_OK; }
HRESULT KOSAsyncTaskGanttListener::HandleTaskProgressing(KOSAsyncTaskContextBase_NG&) { return S_OK; }
HRESULT KOSAsyncTaskGanttListener::HandleTaskProgressed(KOSAsyncTaskContextBase_NG&) { return S_OK; }
HRESULT KOSAsyncTaskGanttListener::HandleTaskCompleting(KOSAsyncTaskContextBase_NG&) { return S_OK; }

HRESULT KOSAsyncTaskGanttListener::HandleTaskCompleted(KOSAsyncTaskContextBase_NG& iContext)
{
  if (_rootOnly && iContext._HasParent) return S_OK;
  const std::string directory = KOSAsyncTraceDirectory::GetRoot();
  // An empty root means there is nowhere to write, which counts as success.
  if (directory.empty()) return S_OK;

  // D/N as one component under D, whatever the label holds.
  std::string base;
  if (FAILED(KOSAsyncTraceDirectory::Build(directory, {FileName(iContext)}, "", base))) return S_OK;
  const std::string statisticsPath = base + "_statistics.json";
  const std::string chartPath = base + "_ganttdiagram.txt";

  // Read whether or not the file opens: the chart is still drawn from it.
  KOSPlxJsonObject statistics;
  bool printed = false;
  if (iContext._Statistics != nullptr) {
    // Filled apart from statistics, so a failed GetJson leaves the chart with an empty object and
    // not a partial one.
    KOSPlxJsonObject json;
    printed = SUCCEEDED(iContext._Statistics->GetJson(json));
    if (printed) statistics = json;
  }
  // A refused slot or a failed open loses only the JSON file; the return value does not change.
  if (SUCCEEDED(KOSAsyncTraceDirectory::CheckFileSlot(directory, statisticsPath))) {
    KOSPlxTextStream stream;
    if (SUCCEEDED(stream.Open(statisticsPath.c_str()))) {
      if (printed) stream << statistics.PrettyPrint();
      stream.Close();
    }
  }

  // Tested after the JSON is written, so the variable suppresses the chart alone.
  if (ChartDisabled()) return S_OK;

  KOSPlxJsonObject configuration;
  configuration.PutString("outputFilePath", KOSUnicodeString(chartPath));
  _AddJsonConfigPreferences(configuration);
  KOSQvxGanttDiagramGenerator generator(statistics, configuration);
  KOSQvxGanttDiagramGenerator::UpdatePathOfLastTaskInNRC(KOSPlxUTF8String(base));
  // Unlike for the JSON file, a refused slot is an error here, and Generate is then not called.
  HRESULT RC = FAILED(KOSAsyncTraceDirectory::CheckFileSlot(directory, chartPath)) ? E_FAIL : generator.Generate();
  if (FAILED(RC)) {
    if (KOSQvsXmlTraces::IsActive())
      KOSQvsXmlTraces::GetQvsXmlTracer(KOSUnicodeString("StreamGantDiagram"), KOSUnicodeString("Error"),
                                       InfoMessage(), 0, KOSUnicodeString("QRW"))
          << KOSUnicodeString(
                 "KOSAsyncTaskGanttListener::HandleTaskCompleted - Error during jOVQ gantt diagram generation")
          << EndXmlMessage;
    return E_FAIL;
  }
  return S_OK;
}

KOSAsyncTaskOpenGanttListener::~KOSAsyncTaskOpenGanttListener() = default;

void KOSAsyncTaskOpenGanttListener::_AddJsonConfigPreferences(KOSPlxJsonObject& ioConfiguration)
{
  ioConfiguration.PutString("headerDescription", KOSUnicodeString("= -> processing time | * -> unstream time"));
  ioConfiguration.PutString("nodeTypeField", KOSUnicodeString("type"));
  // The characters repeat the legend in headerDescription: = for processing time, * for unstream
  // time. Only the logical type names a field for child nodes.
  KOSPlxJsonObject logical = NodeType("Logical Task", "=", "LogicalTask");
  logical.PutString("childNodesField", KOSUnicodeString("tasks"));
  KOSPlxJsonArray types;
  types.PutJsonObject(logical);
  types.PutJsonObject(NodeType("CustomStats", "*", "NotATask"));
  ioConfiguration.PutJsonArray("nodeTypes", types);
}
