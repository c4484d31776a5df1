// Child process for the meta-schema's first load: "validate" lines print the
// result code and the error texts, "install <file> <root>" copies the
// meta-schema into <root>/resources/json.

#include <cstdio>
#include <filesystem>
#include <string>

#include "KOSPlxJsonObject.h"
#include "KOSPlxJsonSchema.h"

int main(int argc, char** argv)
{
  for (int i = 1; i < argc; ++i) {
    const std::string op = argv[i];
    if (op == "validate") {
      KOSPlxJsonSchema schema{KOSUnicodeString(R"({"type":"object"})")};
      bool valid = false;
      const HRESULT hr = schema.Validate(KOSPlxJsonObject(), valid);
      std::printf("code 0x%08X valid %d\n", static_cast<unsigned>(hr), valid ? 1 : 0);
      KOSPlxArray<KOSUnicodeString> errors;
      schema.GetErrors(errors);
      for (const KOSUnicodeString& e : errors) std::printf("error %s\n", e.ConvertToUTF8().c_str());
    } else if (op == "install" && i + 2 < argc) {
      const std::filesystem::path dir = std::filesystem::path(argv[i + 2]) / "resources" / "json";
      std::filesystem::create_directories(dir);
      std::filesystem::copy_file(argv[i + 1], dir / "schema_validation.json");
      i += 2;
    }
  }
  return 0;
}
