// Runs JSON operations named on the command line, one section each: "== <op>"
// on both standard streams (after flushing the XML trace), then the result on
// standard output. "trace" first starts the XML trace session.
//   obj-str:<text> obj-char:<text> obj-char-null obj-file:<path>   (object held {"held":1})
//   arr-str:<text> arr-file:<path> arr-any obj-any arr-assign insert:<n> deadref
//   bin:<o|a|p>:<format>:<encoding>  puts the bytes 01 AB FF (object key, array
//       append, array position 1), then reads them back (format, eString)
//   binget:<o|a>:<encoding>  reads a stored "Aav/" expecting that encoding
//   binmissing:<o|a>  reads a missing key or position

#include <cstdio>
#include <string>

#include "KOSBaseUnknown.h"
#include "KOSPlmSafeStaticCastForWR.h"
#include "KOSPlxJsonArray.h"
#include "KOSPlxJsonObject.h"
#include "KOSQvsXmlTraces.h"

namespace {

// Bytes run together as two uppercase digits each, so 01 AB FF gives "01ABFF" and an empty value
// gives an empty string.
std::string Hex(const KOSBinary& iBytes)
{
  std::string text;
  // Two digits and the terminating zero.
  char digits[3];
  for (std::size_t i = 0; i < iBytes.GetLength(); ++i) {
    std::snprintf(digits, sizeof digits, "%02X", iBytes[i]);
    text += digits;
  }
  return text;
}

// The code and the bytes are printed together because a failed read may still leave bytes in the
// output. Flushing on both sides keeps the line in its place among the assertion reports on
// standard output.
void PrintBytes(const char* iWhat, HRESULT iHr, const KOSBinary& iBytes)
{
  std::fflush(stdout);
  std::printf("%s=%08X bytes=%s\n", iWhat, static_cast<unsigned>(iHr), Hex(iBytes).c_str());
  std::fflush(stdout);
}

// The trace is flushed before the marker is written, otherwise nodes of the previous operation
// could land in the next section. The marker carries the whole argument, which readers use as the
// section's key.
void Section(const std::string& iOp)
{
  KOSQvsXmlTraces::flush();
  std::fprintf(stderr, "== %s\n", iOp.c_str());
  std::fflush(stderr);
  std::printf("== %s\n", iOp.c_str());
  std::fflush(stdout);
}

// A load that leaves its target alone still prints {"held":1}, so it can be told from one that
// resets the object.
KOSPlxJsonObject Held()
{
  KOSPlxJsonObject object;
  object.PutInteger("held", 1);
  return object;
}

void Print(HRESULT iHr, bool iValid, const KOSUnicodeString& iText)
{
  std::fflush(stdout);
  std::printf("hr=%08X valid=%d text=%s\n", static_cast<unsigned>(iHr), iValid ? 1 : 0, iText.ConvertToUTF8().c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
  // Tracing has to start before the first section, so "trace" counts only as the first argument
  // and is then stepped over.
  int i = 1;
  const bool trace = argc > 1 && std::string(argv[1]) == "trace";
  if (trace) {
    KOSQvsXmlTraces::StartTrace();
    ++i;
  }
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    // Only the first colon splits, so JSON text and paths keep theirs: "bin:o:64:0" gives op "bin"
    // and value "o:64:0". Without a colon the whole argument is the op and the value is empty.
    const std::size_t colon = arg.find(':');
    const std::string op = arg.substr(0, colon);
    const std::string value = colon == std::string::npos ? std::string() : arg.substr(colon + 1);
    Section(arg);
    if (op == "obj-str" || op == "obj-char" || op == "obj-char-null" || op == "obj-file") {
      KOSPlxJsonObject object = Held();
      HRESULT hr = S_OK;
      if (op == "obj-str") hr = object.LoadFromString(KOSPlxUTF8String(value));
      else if (op == "obj-char") hr = object.LoadFromChar(value.c_str());
      else if (op == "obj-char-null") hr = object.LoadFromChar(nullptr);
      else hr = object.LoadFromFilePath(KOSPlxFilePath(value.c_str()));
      Print(hr, object.IsValidJsonObject(), object.ToString());
    } else if (op == "arr-str") {
      // A constructor returns no code, so S_OK is printed for it and the valid flag alone shows a
      // refusal.
      const KOSPlxJsonArray array{KOSUnicodeString(value)};
      Print(S_OK, array.IsValidJsonArray(), array.ToString());
    } else if (op == "arr-file") {
      const KOSPlxJsonArray array{KOSPlxFilePath(value.c_str())};
      Print(S_OK, array.IsValidJsonArray(), array.ToString());
    } else if (op == "arr-any") {
      const KOSPlxJsonArray array{KOSPlxAny(5)};
      Print(S_OK, array.IsValidJsonArray(), array.ToString());
    } else if (op == "arr-assign") {
      KOSPlxJsonArray array;
      array = KOSPlxAny("x");
      Print(S_OK, array.IsValidJsonArray(), array.ToString());
    } else if (op == "obj-any") {
      const KOSPlxJsonObject object{KOSPlxAny(2.5)};
      Print(S_OK, object.IsValidJsonObject(), object.ToString());
    } else if (op == "insert") {
      KOSPlxJsonArray array;
      // The array is [7] when the 5 is inserted, so position 1 gives [5,7] and position 2 gives
      // [7,5].
      array.PutInteger(7).PutInteger(std::stoi(value), 5);
      Print(S_OK, array.IsValidJsonArray(), array.ToString());
    } else if (op == "bin" || op == "binget" || op == "binmissing") {
      const char where = value[0];
      const KOSBinary bytes("\x01\xAB\xFF", 3);
      // Used by binget and binmissing, whose arguments name no format.
      int format = 64;
      // The encoding follows the last colon, so both "o:64:0" and "o:1" parse. A value without a
      // number there makes stoi throw and ends the probe.
      auto encoding = static_cast<KOSPlxJsonEncoding::eEncodingForBinary>(std::stoi(value.substr(value.rfind(':') + 1)));
      KOSPlxJsonObject object;
      KOSPlxJsonArray array;
      // With one element present, an append lands at position 2, while an insert at position 1
      // moves the 0 behind it.
      array.PutInteger(0);
      if (op == "bin") {
        // Skips "o:" and stops at the next colon, so "o:64:0" gives 64.
        format = std::stoi(value.substr(2));
        if (where == 'o') object.PutBinary("k", bytes, format, encoding);
        else if (where == 'a') array.PutBinary(bytes, format, encoding);
        else array.PutBinary(1, bytes, format, encoding);
        const KOSUnicodeString stored = where == 'o' ? object.ToString() : array.ToString();
        const int type = where == 'o' ? object.GetJsonType("k") : array.GetJsonType(where == 'a' ? 2 : 1);
        std::fflush(stdout);
        std::printf("stored=%s type=%d\n", stored.ConvertToUTF8().c_str(), type);
        // Whatever encoding was used to store, the read back expects eString.
        encoding = KOSPlxJsonEncoding::eString;
      } else if (op == "binget") {
        object.PutString("k", "Aav/");
        array.PutString("Aav/");
      }
      // EE occurs in none of the stored bytes, so it shows that a read left its output untouched.
      KOSBinary out("\xEE", 1);
      if (op == "binmissing") {
        object.PutInteger("other", 1);
        if (where == 'o') PrintBytes("get", object.GetBinary("k", out, format, encoding), out);
        else PrintBytes("get", array.GetBinary(9, out, format, encoding), out);
      } else if (where == 'o') {
        PrintBytes("get", object.GetBinary("k", out, format, encoding), out);
        // OptBinary returns bytes rather than a code, hence the fixed S_OK; EE here means the
        // default came back.
        PrintBytes("opt", S_OK, object.OptBinary("k", KOSBinary("\xEE", 1), format, encoding));
      } else {
        PrintBytes("get", array.GetBinary(where == 'p' ? 1 : 2, out, format, encoding), out);
      }
    } else if (op == "deadref") {
      struct Thing : KOSBaseUnknown {};
      Thing* thing = new Thing;
      // The weak reference must be taken while the object lives; the Release then drops the
      // object, and the cast has to return null.
      const KOSBaseUnknown_WR weak(thing);
      thing->Release();
      // The file name and number are made up, so that a report can be seen to name the caller's
      // place.
      KOSBaseUnknown* got = KOSPlmSafeStaticCastForWR(weak, "CallerFile.cpp", 4242);
      Print(got ? S_OK : E_FAIL, got != nullptr, "");
    }
  }
  // Flushes the last operation's trace and keeps whatever StopTrace writes out of that operation's
  // section.
  Section("end");
  if (trace) KOSQvsXmlTraces::StopTrace();
  return 0;
}
