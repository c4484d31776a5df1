#pragma once

#include <string>

// The same generated rows as a query answer in the brace-list syntax and in
// JSON, both read through one definition "result" of the columns type, name,
// revision (texts), n (integer) and title (text). Every 50th title is long
// when asked for.
namespace KOSA5AnswerText {

struct Row {
  std::string type, name, revision;
  int n;
  std::string title;
};

inline Row MakeRow(int i, bool iLongTitles)
{
  Row row{"Part", "PartNumber-" + std::to_string(i * 7), "A." + std::to_string(i % 10), i,
          "title of row " + std::to_string(i)};
  if (iLongTitles && i % 50 == 0) row.title += " " + std::string(2000, 'L');
  return row;
}

inline std::string BraceList(int iRows, bool iLongTitles)
{
  std::string t = "{{jovq_response} {{{version} {1.0}}} {{body} {{{result} {\n";
  for (int i = 0; i < iRows; ++i) {
    const Row r = MakeRow(i, iLongTitles);
    t += "{{" + r.type + "} {" + r.name + "} {" + r.revision + "} {" + std::to_string(r.n) + "} {" + r.title + "}}\n";
  }
  return t + "}}}} {{footer} {{{elapsed_ms} {7}}}}}";
}

inline std::string Json(int iRows, bool iLongTitles)
{
  std::string t = "{\"jovq_response\":{\"body\":{\"result\":[{\"label\":\"result\",\"output\":[\n";
  for (int i = 0; i < iRows; ++i) {
    const Row r = MakeRow(i, iLongTitles);
    if (i) t += ",\n";
    t += "{\"type\":\"" + r.type + "\",\"name\":\"" + r.name + "\",\"revision\":\"" + r.revision +
         "\",\"selectdata\":{\"n\":" + std::to_string(r.n) + ",\"title\":\"" + r.title + "\"}}";
  }
  return t + "]}]},\"footer\":{\"elapsed_ms\":7}}}";
}

}  // namespace KOSA5AnswerText
