/*
 * Collects errors in a list whose entries pair a reference to the error with the group level it
 * was added under. The adding methods classify the message key, create or adopt an error, append
 * it and then trace it; while the inhibitor is active they add nothing. Opening and closing groups
 * moves the current level, which the level queries and removals refer to. One mutex guards the
 * entries and levels, and the methods copy or swap entries out under it so that cell queries and
 * tracing run without the lock.
 */
#include "KOSQvxIncidentCollector.h"

#include <utility>

#include "KOSEnv.h"
#include "KOSFatalCheck.h"
#include "KOSMsgCatalog.h"
#include "KOSPlxLogError.h"
#include "KOSQvsXmlTraces.h"
#include "KOSQvxErrorExtensions.h"
#include "KOSQvxIncidentCollectorError.h"
#include "KOSQvxIncidentInhibitor.h"
#include "KOSQvxIncidentIterator.h"
#include "KOSSysLog.h"

KOS_DEFINE_CLASS(KOSQvxIncidentCollector, KOSBaseUnknown, nullptr, "Quorvex")

namespace {

KOSListValKOSUnicodeString ToList(const KOSQvxIncidentParameters& iParameters)
{
  KOSListValKOSUnicodeString out;
  // Parameters are numbered from 1, so the last index is Size() itself.
  for (int i = 1; i <= iParameters.Size(); ++i) out.Append(iParameters[i]);
  return out;
}

KOSIQvxIncidentCell_var CellOf(KOSError* iError) { return KOSIQvxIncidentCell_var::Query(iError); }

bool IsSevere(int iType) { return iType == KOSFatalErrorType || iType == KOSErrorErrorType; }

}  // namespace

KOSQvxIncidentCollector::KOSQvxIncidentCollector() : _trace(HLMSysTraceCreate__("NUXError")) {}

KOSQvxIncidentCollector::~KOSQvxIncidentCollector()
{
  Empty();
  HLMSysTraceDestroy__(_trace);
}

char KOSQvxIncidentCollector::SeverityLetter(int iType)
{
  switch (iType) {
    case KOSFatalErrorType: return 'F';
    case KOSWarningErrorType: return 'W';
    case KOSInformationErrorType: return 'I';
    // Covers the plain error type and any value not listed above.
    default: return 'E';
  }
}

KOSQvxIncidentCollector::KeyKind KOSQvxIncidentCollector::_CheckKey(const char* iKey, const char* iCatalog)
{
  if (!iKey || !*iKey || !iCatalog || !*iCatalog) return KeyKind::Missing;
  // A message under the bare key wins, even if suffixed ones exist too.
  if (!KOSMsgCatalog::BuildMessage(iCatalog, iKey).IsEmpty()) return KeyKind::Plain;
  const std::string key = iKey;
  KOSUnicodeString composite;
  // The texts are joined only to see whether any exists: a key with nothing but an ".Advice" entry
  // is already Composite.
  for (const char* suffix : {".Diagnostic", ".Advice", ".Request"})
    composite += KOSMsgCatalog::BuildMessage(iCatalog, (key + suffix).c_str());
  return composite.IsEmpty() ? KeyKind::Missing : KeyKind::Composite;
}

void KOSQvxIncidentCollector::_Append(KOSError* iError)
{
  std::lock_guard lock(_mutex);
  // The level is read under the same lock as the append, so a group can't open or close in
  // between. The entry holds its own reference.
  _entries.push_back({KOSPlxSR<KOSError>(iError), _currentLevel});
}

KOSPlxSR<KOSError> KOSQvxIncidentCollector::_CreateError(const char* iKey, const char* iCatalog, KOSErrorType iType,
                                                         bool iKnown)
{
  KOSQvxIncidentCollectorError* error;
  if (iKnown) {
    error = new KOSQvxIncidentCollectorError(iKey, iCatalog);
  } else {
    // An unknown key still leaves an incident: a default error that carries the key and catalog as
    // its parameters, with null turned into empty text.
    error = new KOSQvxIncidentCollectorError("QVX_Default_Error", "KOSQvxDefaultErrors");
    error->SetNLSParameters({KOSUnicodeString(iKey ? iKey : ""), KOSUnicodeString(iCatalog ? iCatalog : "")});
  }
  // Takes over the reference that came with new; the entry adds a second one.
  KOSPlxSR<KOSError> ref = KOSPlxSR<KOSError>::Adopt(error);
  // Set before the append, since from then on other threads can find the error in the list.
  error->SetInformationOnErrorType(iType);
  _Append(error);
  // Passing 0 makes SetTag draw the next number.
  KOSQvxErrorExtensions::SetTag(*error, 0);
  return ref;
}

void KOSQvxIncidentCollector::_TraceNewIncident(KOSError& iError)
{
  const KOSIQvxIncidentCell_var cell = CellOf(&iError);
  if (!cell) return;
  const KOSUnicodeString header =
      KOSUnicodeString("[") + iError.GetMsgId() + " " + iError.GetMsgCatalog() + "]";
  const int type = iError.GetInformationOnErrorType();
  const char letter[2] = {SeverityLetter(type), 0};

  KOSUnicodeString source = cell->GetSource();
  // A source that contains "NUX|" keeps its form; any other gets a prefix, so "Part" becomes
  // "QVX|Part". The result is stored back in the cell, not just traced.
  if (source.SearchSubString("NUX|") < 0) {
    source = KOSUnicodeString("QVX|") + source;
    cell->SetSource(source);
  }
  // With an empty source only the prefix is left. Dropping its bar gives "QVX|message" in the line
  // below instead of "QVX||message".
  if (source == KOSUnicodeString("QVX|") || source == KOSUnicodeString("NUX|")) {
    source.ReplaceSubString("|", "");
    cell->SetSource(source);
  }

  // Joined with a space to keep the parts of a composite message on one line.
  const KOSUnicodeString message = BuildIncidentMessage(iError, " ");
  const std::string line = (header + source + "|" + message).ConvertToUTF8();
  // For a source "QVX|Part" and an error this reads "[E]QVX|Part|message"; the header travels
  // separately or is put in front.
  const std::string tagged = (KOSUnicodeString("[") + letter + "]" + source + "|" + message).ConvertToUTF8();
  const std::string head = header.ConvertToUTF8();
  if (_trace) {
    if (IsSevere(type))
      _trace->Error(__FILE__, __LINE__, "%s", line.c_str());
    else if (type == KOSWarningErrorType)
      _trace->Warning(__FILE__, __LINE__, "%s", line.c_str());
    else if (type == KOSInformationErrorType)
      _trace->Info(__FILE__, __LINE__, "%s", line.c_str());
  } else if (KOSDevelopmentStage(0) == 0) {
    logerr(letter[0], "IncidentCollect", "%s\n", (head + tagged).c_str());
  }
  // Runs whether or not a trace object exists.
  KOSPlx::LogError(3, __FILE__, __LINE__, head.c_str(), tagged.c_str());
}

KOSPlxSR<KOSError> KOSQvxIncidentCollector::AddIncidentWithParams(const char* iKey, const char* iCatalog,
                                                                  KOSErrorType iType, const KOSUnicodeString& iSource,
                                                                  const KOSQvxIncidentParameters& iParameters1,
                                                                  const KOSQvxIncidentParameters& iParameters2,
                                                                  const KOSQvxIncidentParameters& iParameters3)
{
  // Checked before anything is created, so callers must be ready for an empty reference.
  if (KOSQvxIncidentInhibitor::IsActive()) return {};
  const KeyKind kind = _CheckKey(iKey, iCatalog);
  KOSPlxSR<KOSError> error = _CreateError(iKey, iCatalog, iType, kind != KeyKind::Missing);
  // A plain message takes only the first parameter list; a composite one takes them in the order
  // request, diagnostic, advice. For a missing key the lists go unused, because the default error
  // already has its parameters.
  if (kind == KeyKind::Plain) {
    KOSErrorParameterBlock block;
    block.message = ToList(iParameters1);
    error->SetParameterBlock(block);
  } else if (kind == KeyKind::Composite) {
    KOSErrorParameterBlock block;
    block.request = ToList(iParameters1);
    block.diagnostic = ToList(iParameters2);
    block.advice = ToList(iParameters3);
    error->SetParameterBlock(block);
  }
  // Must come before the trace, which reads the source and rewrites it with its prefix.
  if (const KOSIQvxIncidentCell_var cell = CellOf(error.get())) cell->SetSource(iSource);
  _TraceNewIncident(*error);
  return error;
}

KOSPlxSR<KOSError> KOSQvxIncidentCollector::AddIncident(const char* iKey, const char* iCatalog, KOSErrorType iType,
                                                        const KOSUnicodeString& iSource)
{
  return AddIncidentWithParams(iKey, iCatalog, iType, iSource, {}, {}, {});
}

KOSPlxSR<KOSError> KOSQvxIncidentCollector::_Adopt(KOSError* iError)
{
  // An error whose key has no message is not collected itself: a default error of the same type
  // takes its place, and callers go on with the returned one.
  if (_CheckKey(iError->GetMsgId(), iError->GetMsgCatalog()) == KeyKind::Missing)
    return _CreateError(iError->GetMsgId(), iError->GetMsgCatalog(), iError->GetInformationOnErrorType(), false);
  KOSPlxSR<KOSError> error(iError);
  _Append(iError);
  return error;
}

KOSPlxSR<KOSError> KOSQvxIncidentCollector::CollectError(KOSError* iError, const KOSUnicodeString& iSource)
{
  if (KOSQvxIncidentInhibitor::IsActive() || !iError) return {};
  KOSPlxSR<KOSError> error = _Adopt(iError);
  // A tag the error already has is kept. A replacement made by _Adopt has drawn its own, so this
  // concerns adopted errors.
  if (KOSQvxErrorExtensions::GetTag(*error) == 0) KOSQvxErrorExtensions::SetTag(*error, 0);
  if (const KOSIQvxIncidentCell_var cell = CellOf(error.get())) cell->SetSource(iSource);
  _TraceNewIncident(*error);
  return error;
}

HRESULT KOSQvxIncidentCollector::AddError(KOSError* iError)
{
  // Comes before the null check, so a null error gives S_OK while inhibited and E_FAIL otherwise.
  if (KOSQvxIncidentInhibitor::IsActive()) return S_OK;
  if (!iError) return E_FAIL;
  KOSPlxSR<KOSError> error = _Adopt(iError);
  if (!error) return E_FAIL;
  _TraceNewIncident(*error);
  return S_OK;
}

HRESULT KOSQvxIncidentCollector::_AddWithAttachment(const char* iKey, const char* iCatalog, KOSErrorType iType,
                                                    const KOSString& iName, const char* iAllowedType,
                                                    KOSBaseUnknown* iObject, const KOSUnicodeString* iText,
                                                    KOSIQvxIncidentCell_var& oCell)
{
  // Returns S_OK without touching oCell, so success alone doesn't mean there is a cell.
  if (KOSQvxIncidentInhibitor::IsActive()) return S_OK;
  const KeyKind kind = _CheckKey(iKey, iCatalog);
  KOSPlxSR<KOSError> error = _CreateError(iKey, iCatalog, iType, kind != KeyKind::Missing);
  // No source has been set at this point, so a new error is traced with "QVX" as its source.
  _TraceNewIncident(*error);
  oCell = CellOf(error.get());
  if (!oCell) return E_FAIL;
  const KOSUnicodeString allowed =
      KOSRscCatalog::BuildResource("KOSQvxIncidentCollectorAllowed", iName.ConvertToChar(), "NO");
  // The attachment is kept only if the catalog lists its name with exactly this type. A name
  // listed as "KOSUnicodeString" takes text but no object, and "NO" matches neither. A refused
  // attachment is dropped silently: the incident stays and the result is S_OK.
  if (allowed == KOSUnicodeString(iAllowedType)) {
    if (iText)
      oCell->AttachText(*iText, iName);
    else
      oCell->AttachObject(iObject, iName);
  }
  return S_OK;
}

HRESULT KOSQvxIncidentCollector::AddIncidentWithObject(const char* iKey, const char* iCatalog, KOSErrorType iType,
                                                       KOSString iAttachmentName, KOSBaseUnknown* iObject,
                                                       KOSIQvxIncidentCell_var& oCell)
{
  return _AddWithAttachment(iKey, iCatalog, iType, iAttachmentName, "KOSBaseUnknown", iObject, nullptr, oCell);
}

HRESULT KOSQvxIncidentCollector::AddIncidentWithText(const char* iKey, const char* iCatalog, KOSErrorType iType,
                                                     KOSString iAttachmentName, KOSUnicodeString iText,
                                                     KOSIQvxIncidentCell_var& oCell)
{
  // A non-null text pointer is what selects the text path; the object is then ignored.
  return _AddWithAttachment(iKey, iCatalog, iType, iAttachmentName, "KOSUnicodeString", nullptr, &iText, oCell);
}

HRESULT KOSQvxIncidentCollector::GetIterator(const KOSString& iFilter, KOSIQvxIncidentIterator_var& ohIncidentIterator)
{
  ohIncidentIterator = KOSIQvxIncidentIterator_var(new KOSQvxIncidentIterator(this, iFilter));
  KOS_FATAL_CHECK(!!ohIncidentIterator);
  return S_OK;
}

HRESULT KOSQvxIncidentCollector::Empty()
{
  std::vector<KOSQvxIncidentEntry> removed;
  {
    std::lock_guard lock(_mutex);
    // The swap keeps the locked part short, and whatever the release of an error sets off runs
    // without the lock.
    removed.swap(_entries);
  }
  if (!removed.empty() && KOSQvsXmlTraces::IsActive())
    KOSQvsXmlTraces::GetQvsXmlTracer("IncidentCollect", "Info", InfoMessage(), 0, "YRM")
        << KOSUnicodeString("IncidentCollector has been emptied") << EndXmlMessage;
  return S_OK;  // the errors go with `removed`, outside the lock
}

KOSPlxIter<KOSIQvxIncidentCell> KOSQvxIncidentCollector::_CellsOf(const std::vector<KOSQvxIncidentEntry>& iEntries)
{
  std::vector<KOSPlxSR<KOSIQvxIncidentCell>> cells;
  // Entries without a cell are skipped, so the result can be shorter than the list. Detach and
  // Adopt pass the reference on without counting it twice.
  for (const KOSQvxIncidentEntry& e : iEntries)
    if (KOSIQvxIncidentCell_var cell = CellOf(e.error.get()))
      cells.push_back(KOSPlxSR<KOSIQvxIncidentCell>::Adopt(cell.Detach()));
  return KOSPlxIter<KOSIQvxIncidentCell>(std::move(cells));
}

// The caller must hold the mutex. Level 0 means all entries here, not just those outside a group.
std::vector<KOSQvxIncidentEntry> KOSQvxIncidentCollector::_EntriesOfLevelLocked(std::uint32_t iLevel) const
{
  if (iLevel == 0) return _entries;
  std::vector<KOSQvxIncidentEntry> out;
  for (const KOSQvxIncidentEntry& e : _entries)
    if (e.level == iLevel) out.push_back(e);
  return out;
}

KOSPlxIter<KOSIQvxIncidentCell> KOSQvxIncidentCollector::CellsOfLevel(std::uint32_t iLevel)
{
  std::vector<KOSQvxIncidentEntry> entries;
  {
    std::lock_guard lock(_mutex);
    // Levels above the current one give an empty result rather than an error.
    if (iLevel > _currentLevel) return {};
    entries = _EntriesOfLevelLocked(iLevel);
  }
  return _CellsOf(entries);
}

KOSPlxIter<KOSIQvxIncidentCell> KOSQvxIncidentCollector::GetCells()
{
  std::vector<KOSQvxIncidentEntry> entries;
  {
    std::lock_guard lock(_mutex);
    entries = _entries;
  }
  return _CellsOf(entries);
}

KOSPlxSR<KOSIQvxIncidentCell> KOSQvxIncidentCollector::GetLastCell()
{
  KOSPlxSR<KOSError> last;
  {
    std::lock_guard lock(_mutex);
    if (_entries.empty()) return {};
    // This reference keeps the error alive after unlocking, even if another thread empties the
    // list.
    last = _entries.back().error;
  }
  KOSIQvxIncidentCell_var cell = CellOf(last.get());
  return KOSPlxSR<KOSIQvxIncidentCell>::Adopt(cell.Detach());
}

int KOSQvxIncidentCollector::EntryCount()
{
  std::lock_guard lock(_mutex);
  return static_cast<int>(_entries.size());
}

KOSPlxSR<KOSError> KOSQvxIncidentCollector::EntryError(int iPosition)
{
  std::lock_guard lock(_mutex);
  // Positions start at 1. The list may shrink after a caller has read EntryCount, so a position
  // out of range gives an empty reference.
  if (iPosition < 1 || iPosition > static_cast<int>(_entries.size())) return {};
  return _entries[static_cast<std::size_t>(iPosition - 1)].error;
}

std::uint32_t KOSQvxIncidentCollector::OpenGroup()
{
  std::lock_guard lock(_mutex);
  // Closing a group doesn't lower the counter: open, open, close, close, open gives 1, 2 and then
  // 3. When it wraps around, 0 is skipped because it stands for "outside any group".
  if (++_groupCounter == 0) _groupCounter = 1;
  _currentLevel = _groupCounter;
  _levels.push_back(_currentLevel);
  return _currentLevel;
}

void KOSQvxIncidentCollector::CloseGroup()
{
  std::lock_guard lock(_mutex);
  // A close without an open group does nothing.
  if (_currentLevel == 0 || _levels.empty()) return;
  // Counted from 1, so 0 can mean "not found".
  int Endex = 0;
  for (std::size_t i = 0; i < _levels.size(); ++i)
    if (_levels[i] == _currentLevel) {
      Endex = static_cast<int>(i) + 1;
      break;
    }
  KOS_FATAL_CHECK(Endex > 0);
  // With levels {1, 3} and 3 current, Endex is 2 and the parent is 1; with {1} alone, Endex is 1
  // and the parent is 0.
  const std::uint32_t parent = Endex > 1 ? _levels[static_cast<std::size_t>(Endex - 2)] : 0;
  // Closing keeps the incidents: they move to the enclosing group and show up in its queries.
  for (KOSQvxIncidentEntry& e : _entries)
    if (e.level == _currentLevel) e.level = parent;
  _levels.erase(_levels.begin() + (Endex - 1));
  _currentLevel = parent;
}

void KOSQvxIncidentCollector::RemoveLevel(std::uint32_t iLevel)
{
  std::vector<KOSQvxIncidentEntry> removed;
  std::lock_guard lock(_mutex);
  if (iLevel > _currentLevel) return;
  // Here 0 stands for the current level, unlike in CellsOfLevel, where it selects all entries. The
  // group itself stays open.
  const std::uint32_t level = iLevel == 0 ? _currentLevel : iLevel;
  std::vector<KOSQvxIncidentEntry> kept;
  // Both lists are filled in the original order, so the remaining entries keep their sequence.
  for (KOSQvxIncidentEntry& e : _entries) (e.level == level ? removed : kept).push_back(std::move(e));
  _entries.swap(kept);
  // `removed` dies after the lock is released (declared before it).
}

bool KOSQvxIncidentCollector::HasSevereErrors(std::uint32_t iLevel)
{
  // Works on a snapshot taken under the lock, so errors added during the loop aren't seen; level 0
  // checks the whole list.
  KOSPlxIter<KOSIQvxIncidentCell> cells = CellsOfLevel(iLevel);
  for (const KOSPlxSR<KOSIQvxIncidentCell>& cell : cells) {
    const KOSPlxSR<KOSError> error = cell->GetError();
    if (error && IsSevere(error->GetInformationOnErrorType())) return true;
  }
  return false;
}

KOSPlxIter<KOSIQvxIncidentCell> KOSQvxIncidentCollector::TakeCurrentLevel()
{
  std::vector<KOSQvxIncidentEntry> removed, kept;
  {
    std::lock_guard lock(_mutex);
    // Selection and removal share one lock, so no entry is taken twice or lost between them. With
    // no group open this takes the entries of level 0, and an open group stays open.
    for (KOSQvxIncidentEntry& e : _entries) (e.level == _currentLevel ? removed : kept).push_back(std::move(e));
    _entries.swap(kept);
  }
  return _CellsOf(removed);
}
