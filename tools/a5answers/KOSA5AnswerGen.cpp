// Writes one generated query answer in both syntaxes, holding the same rows:
//   kos_a5_answer_gen <directory> <rows>
// gives <directory>/answer.braces and <directory>/answer.json.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "KOSA5AnswerText.h"

namespace {

bool Write(const std::string& iPath, const std::string& iText)
{
  std::FILE* file = std::fopen(iPath.c_str(), "wb");
  if (!file) return false;
  const bool ok = std::fwrite(iText.data(), 1, iText.size(), file) == iText.size();
  return std::fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv)
{
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <directory> <rows>\n", argv[0]);
    return 2;
  }
  const int rows = std::atoi(argv[2]);
  if (rows < 0) return 2;
  const std::string dir = argv[1];
  if (!Write(dir + "/answer.braces", KOSA5AnswerText::BraceList(rows, true)) ||
      !Write(dir + "/answer.json", KOSA5AnswerText::Json(rows, true))) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
