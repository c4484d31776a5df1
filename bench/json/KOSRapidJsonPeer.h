// RapidJSON parsing and writing a given text: the peer shared by the JSON benchmarks.
#pragma once

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace KOSRapidJsonPeer {

// Each function times one direction of RapidJSON over a caller's text: Parse builds and frees a
// DOM in every iteration, while Write parses once and then times only the serialising.
inline void Parse(benchmark::State& state, const std::string& iText)
{
  for (auto _ : state) {
    rapidjson::Document doc;
    // Full precision and encoding validation are both opted into here; RapidJSON does neither by
    // default, and both add to the time.
    doc.Parse<rapidjson::kParseFullPrecisionFlag | rapidjson::kParseValidateEncodingFlag>(iText.c_str(), iText.size());
    if (doc.HasParseError()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * iText.size()));
}

inline void Write(benchmark::State& state, const std::string& iText)
{
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseFullPrecisionFlag>(iText.c_str());
  std::size_t bytes = 0;
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);
    // Write reports output bytes per second, so its rate does not depend on whitespace in iText.
    bytes = buffer.GetSize();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

}  // namespace KOSRapidJsonPeer
