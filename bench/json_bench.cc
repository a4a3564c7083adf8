// The canonical encoder against nlohmann's dump() on a ~1 MiB document of records, lists,
// escaped and non-ASCII strings and numbers.
#include <string>

#include "bench_main.h"
#include <nlohmann/json.hpp>

#include "base/json.h"

namespace KIV_BENCH_ID {

// Builds the same records for whichever JSON type J is, so the encoders are compared on equal
// content. The outer loop tests the compact size before each batch of 64 and stops at 1,048,576 -
// 4,096 = 1,044,480 bytes or more, so the last batch can overshoot. The count of records is a
// multiple of 64.
template <class J>
J MakeDocument() {
  J doc = J::object();
  J records = J::array();
  for (int i = 0; records.dump().size() < (1 << 20) - 4096 && i < 100000;) {
    // Build in chunks so the size check above stays cheap.
    for (int k = 0; k < 64; ++k, ++i) {
      J r = J::object();
      r["id"] = i;
      // The LL suffix keeps the sum in 64 bits; the base alone is past the range of a 32-bit int.
      r["session_id"] = 1000000000000LL + i;
      r["role"] = i % 3 == 0 ? "assistant" : "user";
      r["content"] = "line one\nline two\t\"quoted\" <b>bold</b> & more \\ path C:\\tmp " + std::to_string(i);
      r["unicode"] = "caf\xc3\xa9 \xe4\xb8\x96\xe7\x95\x8c \xf0\x9f\x98\x80 \xe2\x80\xa8";
      r["cost"] = 0.000123 * i;
      // Dividing by 7.0 gives mostly long fractions (1 / 7.0 needs about 17 digits) and a whole
      // value at each multiple of 7, so both float forms get encoded.
      r["ratio"] = i / 7.0;
      r["ok"] = i % 2 == 0;
      r["tags"] = J::array({"alpha", "beta", "gamma"});
      r["meta"] = J::object({{"tokens_in", 1234 + i}, {"tokens_out", 99}, {"model", "gpt-x"}, {"note", nullptr}});
      records.push_back(std::move(r));
    }
  }
  doc["records"] = std::move(records);
  doc["version"] = 1;
  return doc;
}

// Built on the first call, which each benchmark makes before its timed loop, so construction is
// not measured.
const kiv::json::Value& Doc() {
  static const kiv::json::Value doc = MakeDocument<kiv::json::Value>();
  return doc;
}

const kiv::json::Sorted& SortedDoc() {
  static const kiv::json::Sorted doc = MakeDocument<kiv::json::Sorted>();
  return doc;
}

void BM_Encode(benchmark::State& state) {
  const auto& doc = Doc();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = kiv::json::Encode(doc);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  // The rate counts output bytes, not document size. Encoders that escape differently produce
  // different lengths, so compare time per iteration across cases.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

void BM_EncodeSortedMaps(benchmark::State& state) {
  const auto& doc = SortedDoc();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = kiv::json::Encode(doc);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeSortedMaps)->Unit(benchmark::kMillisecond);

void BM_EncodeIndent(benchmark::State& state) {
  const auto& doc = Doc();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = kiv::json::EncodeIndent(doc);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  // Indentation adds to the bytes counted here, which raises this rate against the compact cases.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeIndent)->Unit(benchmark::kMillisecond);

// The baseline: nlohmann's own compact dump (different escapes and float forms, same shape).
void BM_NlohmannDump(benchmark::State& state) {
  const auto& doc = Doc();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = doc.dump();
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);

}  // namespace

KIV_BENCH_MAIN();
