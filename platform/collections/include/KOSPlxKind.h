#pragma once

#include <cstdint>

// Kind codes of KOSPlxAny. Every variant has a kind and an extended kind; for
// a list the extended kind is its element kind (Void when untyped), for an
// enumeration it is Enum, otherwise Void. Kinds marked "code only" name
// column kinds and list element kinds; no variant holds them.
struct KOSPlxKind {
  enum Code : std::int16_t {
    Int = 0,          // 32-bit signed integer
    Double = 1,
    Bytes = 2,        // byte buffer
    Boolean = 3,      // one byte; true is 1
    String = 4,       // KOSUnicodeString
    List = 8,         // list of variants
    Text2 = 9,        // code only: second text kind, converted like a string
    Void = 11,        // no value
    Extended = 12,    // a value with an extended kind: the enumeration
    Int64 = 14,       // 64-bit signed integer; also a time, in seconds
    Uuid = 16,
    Time = 17,        // code only: element kind of a list of times (Int64 elements)
    Enum = 20,        // extended kind of an enumeration (value and key)
    Binary = 21,      // code only: held as Bytes
    Identifier = 23,  // interned key string
    Object = 24,      // shared object (KOSPlxSharable)
    Map = 26,         // map from KOSPlxKeyString to KOSPlxAny, in insertion order
  };
};
