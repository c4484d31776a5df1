/*
 * Gives a scope its own numbered level in the process's collector and can fold the incidents of
 * that level into one summary. Opening happens in the constructor and closing in the destructor.
 * Summarizing takes the cells out, walks them for keys, details and a return code, then adds a
 * single new incident that carries the result.
 */
#include "KOSQvxIncidentGroup.h"

#include "KOSQvxIncidentCollector.h"
#include "KOSQvxIncidentCollectorFactory.h"
#include "KOSToken.h"

namespace {

// The process's collector (made on first use), with a reference held for the
// call.
KOSPlxSR<KOSQvxIncidentCollector> Collector()
{
  KOSIQvxIncidentCollector_var var = KOSQvxIncidentCollectorFactory::GetIncidentCollector();
  // Detach gives up the reference and Adopt takes it over without adding another. The downcast
  // holds because the factory makes no other collector class.
  return KOSPlxSR<KOSQvxIncidentCollector>::Adopt(static_cast<KOSQvxIncidentCollector*>(var.Detach()));
}

// E_FAIL says only that something failed, so it counts as unspecific and gives way to a more
// telling code.
bool IsSpecificFailure(HRESULT iHR) { return FAILED(iHR) && iHR != E_FAIL; }

// The bracketed pieces of a source, each followed by "]", after ":".
KOSUnicodeString SourcePieces(const KOSUnicodeString& iSource)
{
  KOSUnicodeString acc(":");
  if (iSource.IsEmpty()) return acc;
  KOSToken token(iSource);
  int read = 0;
  while (token.HasMoreTokens()) {
    read += token.GetNextToken("[").GetLengthInChar();
    if (read >= iSource.GetLengthInChar() || !token.HasMoreTokens()) break;
    const KOSUnicodeString piece = token.GetNextToken("]");
    read += piece.GetLengthInChar();
    acc += piece + "]";
  }
  return acc;
}

// What one pass over the cells yields: the source prefixed with their keys, the joined details,
// and S_OK, E_FAIL or a specific failure.
struct Walk {
  KOSUnicodeString source;
  KOSUnicodeString details;
  HRESULT rc = S_OK;
};

// Sums up the cells of a group for a summary with iSource.
Walk SummarizeCells(KOSPlxIter<KOSIQvxIncidentCell>& iCells, const KOSUnicodeString& iSource)
{
  Walk out;
  out.source = iSource;
  KOSUnicodeString keys;
  HRESULT hr = S_OK;
  bool severe = false;
  int vn11 = 0, al11 = 0, otherSevere = 0;
  for (const KOSPlxSR<KOSIQvxIncidentCell>& cell : iCells) {
    const KOSUnicodeString acc = SourcePieces(cell->GetSource());
    const KOSPlxSR<KOSError> error = cell->GetError();
    if (!error) continue;
    const int type = error->GetInformationOnErrorType();
    if (type == KOSFatalErrorType || type == KOSErrorErrorType) severe = true;
    // A lone ":" has length 1, and ":]" from a single empty piece has length 2; both are left out
    // of the key list.
    keys += KOSUnicodeString("[") + error->GetMsgId() + " " + error->GetMsgCatalog() +
            (acc.GetLengthInChar() > 2 ? acc : KOSUnicodeString()) + "]";
    // The first specific failure wins: E_FAIL, E_UNEXPECTED, E_INVALIDARG give E_UNEXPECTED.
    if (!FAILED(hr) && IsSpecificFailure(error->GetReturnCode())) hr = error->GetReturnCode();
    out.details += cell->GetDetails();
    const std::string key = error->GetMsgId(), catalog = error->GetMsgCatalog();
    if (key == "ERR_YRM_VN11" && catalog == "KOSYrmSaveLoadError") {
      ++vn11;
      out.details += cell->GetMessage();
    } else if (key == "ERR_YRM_AL11" && catalog == "KOSYrmSaveLoadError") {
      ++al11;
    } else if (severe) {
      ++otherSevere;
    }
  }
  // Reached only when no cell brought a specific failure. With otherSevere at 0, two of each key
  // select this code; two against one do not.
  if (!FAILED(hr) && otherSevere == 0 && vn11 >= 1 && al11 == vn11) hr = static_cast<HRESULT>(0x8004A070);
  // The marker has to stay in front of the keys: "NUX|here" with keys "[K1 C1]" becomes "NUX|[K1
  // C1]here".
  if (out.source.SearchSubString("NUX|") >= 0) {
    out.source.ReplaceSubString("NUX|", "");
    keys = KOSUnicodeString("NUX|") + keys;
  }
  out.source = keys + out.source;
  // A specific code beats the plain E_FAIL of a severe cell; a group of warnings alone gives S_OK.
  out.rc = FAILED(hr) ? hr : severe ? E_FAIL : S_OK;
  return out;
}

}  // namespace

KOSQvxIncidentGroup::KOSQvxIncidentGroup() : _level(Collector()->OpenGroup()) {}

// CloseGroup is not told which group ends, so groups must end in the reverse order of their
// opening.
KOSQvxIncidentGroup::~KOSQvxIncidentGroup() { Collector()->CloseGroup(); }

void KOSQvxIncidentGroup::Empty() { Collector()->RemoveLevel(_level); }

KOSPlxIter<KOSIQvxIncidentCell> KOSQvxIncidentGroup::Iterator() { return Collector()->CellsOfLevel(_level); }

bool KOSQvxIncidentGroup::SevereErrors() { return Collector()->HasSevereErrors(_level); }

KOSPlxSR<KOSError> KOSQvxIncidentGroup::Summarize(HRESULT iHR, const char* iKey, const char* iCatalog,
                                                  KOSErrorType iType, const KOSUnicodeString& iSource,
                                                  const KOSQvxIncidentParameters& iParameters1,
                                                  const KOSQvxIncidentParameters& iParameters2,
                                                  const KOSQvxIncidentParameters& iParameters3, HRESULT& oHR)
{
  const KOSPlxSR<KOSQvxIncidentCollector> collector = Collector();
  // Takes the current level, not _level, so call this while the group is the innermost one. The
  // cells are gone from the collector before the summary is added, so the summary cannot include
  // itself.
  KOSPlxIter<KOSIQvxIncidentCell> cells = collector->TakeCurrentLevel();
  const Walk walk = SummarizeCells(cells, iSource);
  // Always a failure: S_OK from the caller and a group of warnings alone still give E_FAIL.
  oHR = IsSpecificFailure(iHR) ? iHR : FAILED(walk.rc) ? walk.rc : E_FAIL;
  KOSPlxSR<KOSError> summary =
      collector->AddIncidentWithParams(iKey, iCatalog, iType, walk.source, iParameters1, iParameters2, iParameters3);
  if (summary) {
    // The walk's failure when it has one, else oHR: never a success code.
    if (IsSpecificFailure(oHR)) summary->SetReturnCode(FAILED(walk.rc) ? walk.rc : oHR);
    if (!walk.details.IsEmpty())
      if (const KOSIQvxIncidentCell_var cell = KOSIQvxIncidentCell_var::Query(summary.get()))
        cell->AppendDetails(walk.details);
  }
  return summary;
}

KOSPlxSR<KOSError> KOSQvxIncidentGroup::Summarize(HRESULT iHR, const char* iKey, const char* iCatalog,
                                                  KOSErrorType iType, const KOSUnicodeString& iSource, HRESULT& oHR)
{
  return Summarize(iHR, iKey, iCatalog, iType, iSource, {}, {}, {}, oHR);
}
