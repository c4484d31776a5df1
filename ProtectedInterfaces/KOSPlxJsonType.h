#pragma once

#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

// The JSON kind of a value, read from the kind of the variant that holds it:
// a map is an object, a list an array, Boolean, Double, Int, Int64 and String
// are themselves; every other variant (unset, time, UUID, enumeration, bytes,
// identifier) is null.
class KOSQVX_EXPORT KOSPlxJsonType {
 public:
  enum Type { eNull = 0, eBoolean = 1, eDouble = 2, eInteger = 3, eLong = 4, eString = 5, eArray = 6, eObject = 7 };

  // "null", "boolean", "double", "integer", "long", "string", "array",
  // "object"; "not_declared" for any other value. Any thread.
  static KOSUnicodeString ToString(Type iType);
};

// How the JSON containers keep a byte buffer: as text (Base64 or
// hexadecimal) in a string, or as a byte-buffer variant (JSON kind null).
class KOSQVX_EXPORT KOSPlxJsonEncoding {
 public:
  enum eEncodingForBinary { eString = 0, eBinary = 1 };
};
