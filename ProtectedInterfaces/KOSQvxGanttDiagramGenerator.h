#pragma once

#include "KOSHResult.h"
#include "KOSPlxJsonItem.h"
#include "KOSPlxJsonObject.h"
#include "KOSPlxUTF8String.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

class KOSQvxGanttDiagramSerie;

// Draws a tree of statistics objects (a task's JSON statistics) as a text
// timeline chart, as a JSON configuration says: which nodes are bars
// ("nodeTypeField", "nodeTypes"), where their name, type, start, end and
// children are (a JSON path or a plain member), the sizes and the output
// file ("outputFilePath"). The configuration is checked against the
// installation's "ganttdiagramconfig_schema.json" (resources/json of a
// resource root). Main thread; no lock.
class KOSQVX_EXPORT KOSQvxGanttDiagramGenerator {
 public:
  // Copies both objects.
  KOSQvxGanttDiagramGenerator(const KOSPlxJsonObject& iStatistics, const KOSPlxJsonObject& iConfiguration);
  KOSQvxGanttDiagramGenerator(const KOSQvxGanttDiagramGenerator&) = delete;
  KOSQvxGanttDiagramGenerator& operator=(const KOSQvxGanttDiagramGenerator&) = delete;
  virtual ~KOSQvxGanttDiagramGenerator();

  // Checks the configuration, reads the statistics and writes the chart file.
  // S_OK; otherwise an assertion report and a failure code, and no chart:
  // E_FAIL without a loadable schema file, E_UNEXPECTED for a configuration
  // the schema refuses, the read's code for statistics that do not match the
  // configuration, E_FAIL when the chart file cannot be opened or written.
  HRESULT Generate();

  // The path of the last task's files (directory and name, without the
  // suffixes), empty at load. Process-wide and unlocked: main thread only.
  static const KOSPlxUTF8String& GetPathOfLastTaskInNRC();
  static void UpdatePathOfLastTaskInNRC(const KOSPlxUTF8String& iPath);

 private:
  HRESULT _CheckConfig();
  // Adds iNode's entry, then its children's, depth first. A node whose type
  // no node type names is left out with everything under it (S_OK).
  HRESULT _ParseStatistics(const KOSPlxJsonObject& iNode, KOSQvxGanttDiagramSerie& ioSerie);
  // Reads the field that iFieldHolder names under iFieldKey (iDefaultField
  // when absent) from iNode: a JSON path, or else a member name.
  HRESULT _GetFieldValue(const KOSPlxJsonObject& iFieldHolder, const char* iFieldKey, const char* iDefaultField,
                         const KOSPlxJsonObject& iNode, KOSPlxJsonItem& oItem);

  KOSPlxJsonObject _configuration;
  KOSPlxJsonObject _statistics;
};
