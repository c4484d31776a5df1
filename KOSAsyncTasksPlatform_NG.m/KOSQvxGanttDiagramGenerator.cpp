/*
 * Turns a tree of JSON statistics into a text diagram file, as a JSON configuration directs.
 * Generate first has _CheckConfig validate the configuration against a schema, then
 * _ParseStatistics walks the tree and adds entries to a serie, and last the serie is dumped to
 * outputFilePath. A failing step is reported and ends the run. Apart from this, the path of the
 * last task is one string shared by the whole process.
 */
#include "KOSQvxGanttDiagramGenerator.h"

#include <cstdio>
#include <string>

#include "KOSNuxTraceMessage.h"
#include "KOSNuxXmlElement.h"
#include "KOSPlxFilePath.h"
#include "KOSPlxJsonArray.h"
#include "KOSPlxJsonPath.h"
#include "KOSPlxJsonSchema.h"
#include "KOSPlxTextStream.h"
#include "KOSQvsXmlTraces.h"
#include "KOSQvxAsserts.h"
#include "KOSQvxGanttDiagramSerie.h"
#include "KOSSysRTVWalker.h"

namespace {

// Built on the first call, so it is ready even for code that runs during static initialisation.
// GetPathOfLastTaskInNRC hands out a reference to this very object and no lock guards it, so an
// update shows through references taken earlier.
KOSPlxUTF8String& PathOfLastTask()
{
  static KOSPlxUTF8String path;
  return path;
}

// A start or end value: a long, or an integer that text parsing made of a
// small number (the item's own long read does not convert).
std::int64_t LongValue(const KOSPlxJsonItem& iItem)
{
  int small = 0;
  if (iItem.GetJsonType() == KOSPlxJsonType::eInteger && iItem.GetInteger(small) == S_OK) return small;
  return iItem.OptLong();
}

void Report(int iLine, const KOSUnicodeString& iMessage) { __QvxAssertionFailed(__FILE__, iLine, iMessage); }

KOSUnicodeString Hex(HRESULT iCode)
{
  // Ten characters and the final null fit in 16. The cast gives %X the unsigned value it expects:
  // E_FAIL prints as 0x80004005.
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(iCode));
  return KOSUnicodeString(text);
}

}  // namespace

KOSQvxGanttDiagramGenerator::KOSQvxGanttDiagramGenerator(const KOSPlxJsonObject& iStatistics,
                                                         const KOSPlxJsonObject& iConfiguration)
    : _configuration(iConfiguration), _statistics(iStatistics)
{
}

KOSQvxGanttDiagramGenerator::~KOSQvxGanttDiagramGenerator() = default;

const KOSPlxUTF8String& KOSQvxGanttDiagramGenerator::GetPathOfLastTaskInNRC() { return PathOfLastTask(); }

void KOSQvxGanttDiagramGenerator::UpdatePathOfLastTaskInNRC(const KOSPlxUTF8String& iPath)
{
  PathOfLastTask() = iPath;
}

HRESULT KOSQvxGanttDiagramGenerator::Generate()
{
  HRESULT RC = _CheckConfig();
  if (FAILED(RC)) {
    Report(__LINE__, KOSUnicodeString("KOSQvxGanttDiagramGenerator::Generate - invalid configuration, code ") + Hex(RC));
    return RC;
  }
  // The tree is parsed before the file is opened, so statistics that fail leave an existing output
  // file untouched.
  KOSQvxGanttDiagramSerie serie(_configuration);
  RC = _ParseStatistics(_statistics, serie);
  if (FAILED(RC)) {
    Report(__LINE__, KOSUnicodeString("KOSQvxGanttDiagramGenerator::Generate - statistics do not match the "
                                      "configuration, code ") + Hex(RC));
    return RC;
  }
  const KOSUnicodeString output = _configuration.OptString("outputFilePath");
  KOSPlxTextStream stream;
  RC = stream.Open(KOSPlxFilePath(output).GetUTF8().c_str());
  if (FAILED(RC) || !stream.IsOpened()) {
    Report(__LINE__, KOSUnicodeString("KOSQvxGanttDiagramGenerator::Generate - cannot open ") + output +
                         KOSUnicodeString(", code ") + Hex(RC));
    return E_FAIL;
  }
  serie.Dump(stream);
  // A failed Close counts as a failed write. The caller gets E_FAIL, while the stream's own code
  // goes into the report.
  RC = stream.Close();
  if (FAILED(RC)) {
    Report(__LINE__, KOSUnicodeString("KOSQvxGanttDiagramGenerator::Generate - cannot write ") + output +
                         KOSUnicodeString(", code ") + Hex(RC));
    return E_FAIL;
  }
  return S_OK;
}

HRESULT KOSQvxGanttDiagramGenerator::_CheckConfig()
{
  KOSSysRTVWalker walker({"resources", "json"}, "ganttdiagramconfig_schema.json");
  std::string path;
  KOSPlxJsonObject schemaDocument;
  // Takes the walker's first match. Without a readable schema the result is E_FAIL, so Generate
  // does not go on with an unchecked configuration.
  const bool found = walker.Next(path);
  if (found) schemaDocument = KOSPlxJsonObject(KOSPlxFilePath(KOSUnicodeString(path)));
  if (!found || !schemaDocument.IsValidJsonObject()) {
    if (KOSQvsXmlTraces::IsActive())
      KOSQvsXmlTraces::GetQvsXmlTracer(KOSUnicodeString("QRW"), KOSUnicodeString("Error"), InfoMessage(), 0,
                                       KOSUnicodeString("QRW"))
          << KOSUnicodeString("KOSQvxGanttDiagramGenerator::_CheckConfig - Cannot load ganttdiagramconfig_schema.json")
          << EndXmlMessage;
    return E_FAIL;
  }
  KOSPlxJsonSchema schema(schemaDocument);
  bool valid = false;
  // Two separate results: RC tells whether the validation could run, valid tells its verdict. A
  // refusal becomes E_UNEXPECTED, with the schema's messages joined into one report.
  const HRESULT RC = schema.Validate(_configuration, valid);
  if (FAILED(RC)) {
    Report(__LINE__, KOSUnicodeString("KOSQvxGanttDiagramGenerator::_CheckConfig - validation failed, code ") +
                         Hex(RC));
    return RC;
  }
  if (!valid) {
    KOSPlxArray<KOSUnicodeString> errors;
    schema.GetErrors(errors);
    KOSUnicodeString message("KOSQvxGanttDiagramGenerator::_CheckConfig - configuration refused:");
    for (int i = 1; i <= errors.Size(); ++i) message += KOSUnicodeString(" ") + errors[i];
    Report(__LINE__, message);
    return E_UNEXPECTED;
  }
  return S_OK;
}

// Reads a node's field through one indirection: the configuration object iFieldHolder says under
// iFieldKey which field to read, and iDefaultField is used when it does not. With
// "startTimeField": "t0" the start comes from the node's "t0"; without that key it comes from
// "startTimeValue". The configured text may also be a JSON path, which is then evaluated from
// iNode.
HRESULT KOSQvxGanttDiagramGenerator::_GetFieldValue(const KOSPlxJsonObject& iFieldHolder, const char* iFieldKey,
                                                    const char* iDefaultField, const KOSPlxJsonObject& iNode,
                                                    KOSPlxJsonItem& oItem)
{
  const KOSUnicodeString field = iFieldHolder.OptString(iFieldKey, KOSUnicodeString(iDefaultField));
  if (KOSPlxJsonPath::IsJsonPath(field)) return KOSPlxJsonPath::Read(iNode, field, oItem);
  return iNode.GetJsonItem(KOSPlxKeyString(field), oItem);
}

HRESULT KOSQvxGanttDiagramGenerator::_ParseStatistics(const KOSPlxJsonObject& iNode, KOSQvxGanttDiagramSerie& ioSerie)
{
  KOSPlxJsonItem typeItem;
  HRESULT RC = _GetFieldValue(_configuration, "nodeTypeField", "type", iNode, typeItem);
  if (FAILED(RC)) {
    Report(__LINE__, KOSUnicodeString("KOSQvxGanttDiagramGenerator::_ParseStatistics - no node type in ") +
                         iNode.ToString());
    return RC;
  }
  const KOSUnicodeString typeName = typeItem.OptString();
  const KOSPlxJsonArray nodeTypes = _configuration.OptJsonArray("nodeTypes");
  KOSPlxJsonObject nodeType;
  bool known = false;
  // The first entry with the node's type name wins; entries that are not objects are skipped.
  for (int i = 1; i <= nodeTypes.Length() && !known; ++i) {
    KOSPlxJsonObject candidate;
    if (nodeTypes.GetJsonType(i) != KOSPlxJsonType::eObject || FAILED(nodeTypes.GetJsonObject(i, candidate))) continue;
    if (candidate.OptString("name") == typeName) {
      nodeType = candidate;
      known = true;
    }
  }
  // A type the configuration does not list is no error, but its whole subtree is left out, because
  // children are reached only through the node type.
  if (!known) return S_OK;

  KOSPlxJsonItem nameItem, typeColumnItem, startItem, endItem;
  KOSUnicodeString typeText;
  RC = _GetFieldValue(nodeType, "nameColumnField", "nameColumnValue", iNode, nameItem);
  if (SUCCEEDED(RC)) {
    // In the configuration, typeColumnValue is the text itself and wins over typeColumnField,
    // which names a field of the node. With neither, the node's own "typeColumnValue" is read.
    if (nodeType.Has("typeColumnValue")) {
      typeText = nodeType.OptString("typeColumnValue");
    } else {
      RC = _GetFieldValue(nodeType, "typeColumnField", "typeColumnValue", iNode, typeColumnItem);
      typeText = typeColumnItem.OptString();
    }
  }
  // Each read runs only when those before it succeeded, so RC keeps the first failure and one
  // report below serves for all the fields.
  if (SUCCEEDED(RC)) RC = _GetFieldValue(nodeType, "startTimeField", "startTimeValue", iNode, startItem);
  if (SUCCEEDED(RC)) RC = _GetFieldValue(nodeType, "endTimeField", "endTimeValue", iNode, endItem);
  if (FAILED(RC)) {
    Report(__LINE__, KOSUnicodeString("KOSQvxGanttDiagramGenerator::_ParseStatistics - a field of node type ") +
                         typeName + KOSUnicodeString(" is missing in ") + iNode.ToString());
    return RC;
  }
  // Added before the children are visited, so the entries stand in depth-first order with a parent
  // ahead of its descendants.
  ioSerie.AddEntry(KOSPlxSR<KOSQvxGanttDiagramEntry>(new KOSQvxGanttDiagramEntry(
      nameItem.OptString(), typeText, LongValue(startItem), LongValue(endItem),
      nodeType.OptString("representationChar", KOSUnicodeString("*")))));

  // Without childNodesField the node is treated as a leaf, even if its data holds nested nodes.
  if (!nodeType.Has("childNodesField")) return S_OK;
  KOSPlxJsonItem childrenItem;
  RC = _GetFieldValue(nodeType, "childNodesField", "", iNode, childrenItem);
  if (FAILED(RC)) {
    Report(__LINE__, KOSUnicodeString("KOSQvxGanttDiagramGenerator::_ParseStatistics - no child nodes in ") +
                         iNode.ToString());
    return RC;
  }
  const KOSPlxJsonArray children = childrenItem.OptJsonArray();
  for (int i = 1; i <= children.Length(); ++i) {
    KOSPlxJsonObject child;
    RC = children.GetJsonObject(i, child);
    if (FAILED(RC)) {
      Report(__LINE__, KOSUnicodeString("KOSQvxGanttDiagramGenerator::_ParseStatistics - a child node is no object"));
      return RC;
    }
    // A failed child stops the walk, and each level above adds its own report on the way up.
    // Entries already added stay in ioSerie, but Generate then returns without writing them.
    RC = _ParseStatistics(child, ioSerie);
    if (FAILED(RC)) {
      Report(__LINE__, KOSUnicodeString("KOSQvxGanttDiagramGenerator::_ParseStatistics - a child node failed"));
      return RC;
    }
  }
  return S_OK;
}
