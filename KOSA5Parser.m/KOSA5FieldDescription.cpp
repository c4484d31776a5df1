/*
 * Describes one column of a row definition and converts it from and to brace-list options.
 * build_from_tcl turns the list into an option map and passes it to build_from_any, which fills
 * the fields and finishes with Configure, where a missing multi-value default is supplied and the
 * mode flags are checked. TCLDump writes the settings back as braces. Apart from the key flag,
 * building only adds flags, so options from an earlier build on the same object would remain.
 */
#include "KOSA5FieldDescription.h"

#include "KOSA5CsvKeywordTables.h"
#include "KOSA5TclNode.h"
#include "KOSFatalCheck.h"
#include "KOSPlxAtoInt64.h"
#include "KOSPlxKind.h"
#include "KOSPlxTextStream.h"

namespace KOSA5 {

KOSUnicodeString AnyFactory::GetIdentifier() const
{
  return KOSUnicodeString("AnyFactory");
}

namespace {

// An absent option gives an empty key string; the two helpers below likewise give false and 0, so
// callers need no presence test.
KOSPlxKeyString OptionIdentifier(const KOSPlxAny& iOptions, const char* iKey)
{
  KOSPlxKeyString out;
  if (const KOSPlxAny* value = iOptions.MapFind(KOSPlxKeyString(iKey))) value->TryGetKeyString(out);
  return out;
}

bool OptionBoolean(const KOSPlxAny& iOptions, const char* iKey)
{
  bool out = false;
  if (const KOSPlxAny* value = iOptions.MapFind(KOSPlxKeyString(iKey))) value->TryGetBoolean(out);
  return out;
}

int OptionInteger(const KOSPlxAny& iOptions, const char* iKey)
{
  int out = 0;
  if (const KOSPlxAny* value = iOptions.MapFind(KOSPlxKeyString(iKey))) value->TryGetInt(out);
  return out;
}

}  // namespace

// Null for kinds without a keyword, such as List; TCLDump then writes empty braces.
const char* FieldDescription::TypeKeyword(int iKind)
{
  switch (iKind) {
    case KOSPlxKind::Int: return "integer";
    case KOSPlxKind::Double: return "double";
    case KOSPlxKind::Boolean: return "boolean";
    case KOSPlxKind::String: return "string";
    case KOSPlxKind::Void: return "void";
    case KOSPlxKind::Uuid: return "uuid";
    case KOSPlxKind::Time: return "time";
    case KOSPlxKind::Binary: return "binary";
    case KOSPlxKind::Map: return "extension_set";
    default: return nullptr;
  }
}

void FieldDescription::SetKey(const KOSPlxKeyString& iKey)
{
  key = iKey;
  // HasKey must follow the key, since CsvRowDefinition::Configure counts keyed columns by the
  // flag. Assigning key directly would leave the two out of step.
  if (key.IsEmpty()) flags &= static_cast<std::uint8_t>(~HasKey);
  else flags |= HasKey;
}

void FieldDescription::Configure()
{
  if (factory) state |= HasFactory;
  state |= Configured;
  bool withRank = Has(WithRank);
  bool withoutSize = Has(WithoutSize);
  if (IsMultiValued()) {
    // Configure can run more than once, from build_from_any and again from the row definition, so
    // a default already given is kept.
    if (!IsMvDefaultGiven()) {
      mvDefault.BuildDefaultValue(KOSPlxKind::List, true, KOSPlxKind::Void);
      state |= MvDefaultGiven;
    }
    // The two modes exclude each other, and a single-valued column may have neither.
    if (withoutSize && withRank) KOSFatalCheckFailed("!(without_size && with_rank)", "KOSA5CsvFieldDescription", __LINE__);
  } else if (withoutSize || withRank) {
    KOSFatalCheckFailed("!without_size && !with_rank", "KOSA5CsvFieldDescription", __LINE__);
  }
}

void FieldDescription::set_mv_def_value(const KOSPlxAny& iValue)
{
  mvDefault = iValue;
  state |= MvDefaultGiven;
}

HRESULT FieldDescription::build_from_any(const KOSPlxAny& iOptions)
{
  const CsvKeywordTables& tables = CsvKeywordTables::Get();
  SetKey(OptionIdentifier(iOptions, "key"));
  const KOSPlxAny* multi = iOptions.MapFind(KOSPlxKeyString("multivaluated"));
  // Any set value makes the column multi-valued, including the plain true that build_from_tcl
  // stores for an option without a value. Only the two words below add a mode.
  if (multi && !multi->IsUnset()) {
    flags |= MultiValued;
    KOSPlxKeyString mode;
    multi->TryGetKeyString(mode);
    if (mode == KOSPlxKeyString("WithRank")) flags |= WithRank;
    else if (mode == KOSPlxKeyString("WithoutSize")) flags |= WithoutSize;
  }
  if (OptionBoolean(iOptions, "select")) flags |= Select;
  if (OptionBoolean(iOptions, "accept_empty")) flags |= AcceptEmpty;
  if (OptionBoolean(iOptions, "sizeofnextcolumn")) _sizeOfNextColumn = true;
  // Only the low eight bits are kept, so 257 is stored as 1.
  flatten = static_cast<std::uint8_t>(OptionInteger(iOptions, "flatten") & 0xFF);
  mvMask = static_cast<std::uint32_t>(OptionInteger(iOptions, "multivaluated::mask"));
  setMask = static_cast<std::uint32_t>(OptionInteger(iOptions, "set::mask"));

  int type = tables.FindType(OptionIdentifier(iOptions, "type"));
  // On this failure the key, flags and masks are already changed, but Configure has not run.
  if (type < 0) return E_FAIL;
  kind = static_cast<std::int16_t>(type);
  if (IsMultiValued()) {
    KOSPlxKeyString defaultType = OptionIdentifier(iOptions, "mv_def_value");
    int defaultKind = defaultType.IsEmpty() ? -1 : tables.FindType(defaultType);
    // An unknown default type is no error: Configure then supplies the list default.
    if (defaultKind >= 0) {
      mvDefault.BuildDefaultValue(defaultKind, true, KOSPlxKind::Void);
      state |= MvDefaultGiven;
    }
  }
  Configure();
  return S_OK;
}

HRESULT FieldDescription::build_from_tcl(const TclNode* iFirst)
{
  const CsvKeywordTables& tables = CsvKeywordTables::Get();
  KOSPlxAny options;
  options.MakeEmptyMap();
  // Each node is one option, with its name under the first element and its value under the next:
  // {{flatten} {2}} gives the name flatten and the text 2. Nodes without a name are skipped, while
  // an unknown name fails before this object is touched.
  for (const TclNode* node = iFirst; node; node = node->next) {
    const TclNode* element = node->child;
    if (!element || !element->child) continue;
    KOSPlxKeyString key(element->child->flatten().view());
    int valueKind = tables.FindOption(key);
    if (valueKind < 0) return E_FAIL;
    KOSPlxAny value;
    const TclNode* second = element->next;
    if (second && second->child) {
      KOSPlxUTF8String text = second->child->flatten();
      switch (valueKind) {
        case KOSPlxKind::Int: {
          std::int64_t number = 0;
          omxatoint64(text.view(), number);
          // Narrowing through 32 bits lets a full mask survive: 4294967295 becomes -1 here and
          // turns back into 0xFFFFFFFF when build_from_any casts it to unsigned.
          value = KOSPlxAny(static_cast<int>(static_cast<std::int32_t>(number)));
          break;
        }
        case KOSPlxKind::Int64: {
          std::int64_t number = 0;
          omxatoint64(text.view(), number);
          value = KOSPlxAny(static_cast<long long>(number));
          break;
        }
        case KOSPlxKind::Boolean:
          // Just these three spellings are true; True or yes gives false.
          value = KOSPlxAny(text.view() == "true" || text.view() == "TRUE" || text.view() == "1");
          break;
        case KOSPlxKind::Identifier: value = KOSPlxAny(KOSPlxKeyString(text.view())); break;
        default: return E_FAIL;
      }
    } else {
      // A name alone switches its option on, so {{select}} means the same as {{select} {true}}.
      value = KOSPlxAny(true);
    }
    options.MapSetValue(key, std::move(value));
  }
  return build_from_any(options);
}

void FieldDescription::TCLDump(KOSPlxTextStream& ioStream, unsigned char iFramed) const
{
  if (iFramed) ioStream << "{ ";
  const char* keyword = TypeKeyword(kind);
  // An integer column with key id, framed, comes out as { {{type} {integer}} {{key} {id}} }.
  ioStream << "{{type} {" << (keyword ? keyword : "") << "}}";
  if (IsMultiValued()) {
    ioStream << " {{multivaluated}";
    if (Has(WithRank)) ioStream << " {WithRank}";
    else if (Has(WithoutSize)) ioStream << " {WithoutSize}";
    ioStream << "}";
  }
  // Zero masks and a zero flatten are left out, as build_from_any reads an absent option as 0.
  if (setMask) ioStream << " {{set::mask} {" << static_cast<long>(setMask) << "}}";
  if (mvMask) ioStream << " {{multivaluated::mask} {" << static_cast<long>(mvMask) << "}}";
  if (flatten) ioStream << " {{flatten} {" << static_cast<int>(flatten) << "}}";
  if (Has(HasKey)) ioStream << " {{key} {" << key << "}}";
  if (Has(Select)) ioStream << " {{select} {true}}";
  if (_sizeOfNextColumn) ioStream << " {{sizeofnextcolumn} {true}}";
  if (factory) ioStream << " {{factory_name} {" << factory->GetIdentifier() << "}}";
  if (Has(AcceptEmpty)) ioStream << " {{accept_empty} {true}}";
  if (IsMultiValued() && mvDefault.GetKind() != KOSPlxKind::Void) {
    const char* defaultKeyword = TypeKeyword(mvDefault.GetKind());
    ioStream << " {{mv_def_value} {" << (defaultKeyword ? defaultKeyword : "") << "}}";
  }
  if (iFramed) ioStream << " }";
}

}  // namespace KOSA5
