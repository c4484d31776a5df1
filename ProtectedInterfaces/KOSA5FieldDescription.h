#pragma once

#include <cstdint>
#include <set>

#include "KOSHResult.h"
#include "KOSPlxAny.h"
#include "KOSPlxKeyString.h"
#include "KOSPlxSR.h"
#include "KOSPlxSharable.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

class KOSPlxTextStream;

namespace KOSA5 {

class TclNode;
class FieldDescription;

// Builds a column's value from its text instead of the kind's rule.
// Implemented by callers; called on the parser's thread.
class KOSQVX_EXPORT AnyFactory : public KOSPlxSharable {
 public:
  ~AnyFactory() override = default;
  // Writes the value of iText (iLength bytes) for iColumn into oValue;
  // S_OK or a failure code.
  virtual HRESULT BuildValue(const char* iText, std::int32_t iLength, const FieldDescription& iColumn,
                             KOSPlxAny& oValue) = 0;
  // Name written in dumps; "AnyFactory" here.
  virtual KOSUnicodeString GetIdentifier() const;
};

// One column of a row definition. A plain value: copies share the factory.
// Built, configured, then only read; one thread at a time.
class KOSQVX_EXPORT FieldDescription {
 public:
  enum Flag : std::uint8_t {
    HasKey = 1,
    MultiValued = 2,
    Select = 4,
    WithRank = 8,
    WithoutSize = 16,
    AcceptEmpty = 32,
  };
  enum State : std::uint8_t {
    HasFactory = 1,
    Configured = 2,
    MvDefaultGiven = 4,
  };
  static constexpr int ExtensionAttribute = 3;  // classification of an extension attribute

  FieldDescription() = default;

  // Sets the has-factory and configured state and gives a multi-valued column
  // without default an empty untyped list. Contradictory rank and size
  // options are a programming error (fatal check).
  void Configure();
  // Fills the column from a map variant of options. S_OK, or E_FAIL when
  // "type" is missing or unknown (fields already read stay, no Configure).
  HRESULT build_from_any(const KOSPlxAny& iOptions);
  // Fills the column from a brace-list option list starting at iFirst.
  // S_OK, or E_FAIL for an unknown option or a bad "type".
  HRESULT build_from_tcl(const TclNode* iFirst);
  // Writes the column as a brace-list option list, between "{ " and " }"
  // when iFramed.
  void TCLDump(KOSPlxTextStream& ioStream, unsigned char iFramed) const;
  // The multi-value default becomes a copy of iValue and counts as given.
  void set_mv_def_value(const KOSPlxAny& iValue);
  void SetIsSizeOfNextColumn(bool iOn) { _sizeOfNextColumn = iOn; }
  bool GetIsSizeOfNextColumn() const { return _sizeOfNextColumn; }

  // Keyword of a kind in the option-list form ("integer" for 0), or null.
  static const char* TypeKeyword(int iKind);

  bool Has(Flag iFlag) const { return (flags & iFlag) != 0; }
  bool IsMultiValued() const { return Has(MultiValued); }
  bool IsConfigured() const { return (state & Configured) != 0; }
  bool IsMvDefaultGiven() const { return (state & MvDefaultGiven) != 0; }
  // The key; sets or clears the has-key flag.
  void SetKey(const KOSPlxKeyString& iKey);

  KOSPlxKeyString key;
  KOSPlxAny mvDefault;
  std::int16_t kind = 4;
  std::int16_t listKind = 4;
  std::uint8_t flags = 0;   // Flag bits
  std::uint8_t state = 0;   // State bits
  std::uint8_t flatten = 0;
  std::uint32_t mvMask = 0;
  std::uint32_t setMask = 0;
  KOSPlxSR<AnyFactory> factory;
  KOSPlxKeyString carriedName;
  KOSPlxKeyString ownerName;
  std::int32_t classification = 0;
  std::set<KOSPlxKeyString> extensionTypeNames;

 private:
  bool _sizeOfNextColumn = false;
};

}  // namespace KOSA5
