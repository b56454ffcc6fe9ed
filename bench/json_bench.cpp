// The canonical JSON writer and the strict JSON reader against nlohmann's
// dump and parse on the same values: 1 KB records (many small documents) and
// one 1 MB document. Each pair runs side by side, best of several rounds, and
// the report gives nlohmann's time over ours (above 1.0: ours is faster).
//
// Usage: json_bench [rounds]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/base/json_reader.hpp"

namespace json = quarn_optimizer_platform::json;
namespace json_reader = quarn_optimizer_platform::json_reader;
using quarn_optimizer_platform::Json;

namespace {

// A rollout-like record of about 1 KB of canonical text: nested objects,
// texts with some non-ASCII and escapes, integers and floats.
Json record(std::size_t index) {
  const std::string id = std::to_string(index);
  return Json{
      {"schema_version", "rollout_record.v1"},
      {"rollout_id", "rollout_" + id + "_5f3c9a1b2d4e6f70"},
      {"task_id", "train-" + id},
      {"candidate_id", "cand_0123456789abcdef"},
      {"reward", 0.25 + static_cast<double>(index % 7) / 8.0},
      {"latency_ms", 1234 + index},
      {"cost_usd", 0.000125 * static_cast<double>(index % 13)},
      {"tokens", {{"input", 812 + index % 100}, {"output", 97}, {"cached", 0}}},
      {"output",
       "The answer is " + id + ". Reasoning: first read the question, then compute the value "
       "step by step; the result is checked twice.\nFinal: " + id},
      {"note", "caf\xC3\xA9 \xE2\x80\x94 \"quoted\" \\ tab\there"},
      {"trace",
       Json::array({Json{{"step", 1}, {"kind", "read"}, {"ok", true}},
                    Json{{"step", 2}, {"kind", "think"}, {"ok", true}, {"score", -1.5e-3}},
                    Json{{"step", 3}, {"kind", "answer"}, {"ok", false}, {"detail", nullptr}}})},
      {"labels", Json::array({"math", "arithmetic", "train", "seed-" + std::to_string(index % 5)})},
      {"metadata",
       {{"model", "example-model-2025-01"},
        {"temperature", 0.2},
        {"seed", -17 - static_cast<std::int64_t>(index)},
        {"prompt", std::string(240, 'p') + " end of prompt"}}},
  };
}

double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Best of `rounds` for each side, alternating so both see the same machine.
void compare(const char* name, int rounds, const std::function<void()>& ours,
             const std::function<void()>& theirs) {
  double best_ours = 1e30;
  double best_theirs = 1e30;
  for (int round = 0; round < rounds; ++round) {
    best_ours = std::min(best_ours, seconds_of(ours));
    best_theirs = std::min(best_theirs, seconds_of(theirs));
  }
  std::printf("%-34s ours %9.3f ms  nlohmann %9.3f ms  ratio %5.2f\n", name, best_ours * 1e3,
              best_theirs * 1e3, best_theirs / best_ours);
}

std::size_t sink = 0;

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;

  std::vector<Json> records;
  for (std::size_t i = 0; i < 2000; ++i) records.push_back(record(i));
  std::vector<std::string> record_texts;
  for (const Json& value : records) record_texts.push_back(json::write_compact(value));

  Json document = Json::array();
  std::size_t index = 0;
  while (json::write_compact(document).size() < 1'000'000) {
    for (int i = 0; i < 50; ++i) document.push_back(record(index++));
  }
  const std::string document_text = json::write_compact(document);

  std::size_t record_bytes = 0;
  for (const auto& text : record_texts) record_bytes += text.size();
  std::printf("records: %zu of %.0f bytes on average; document: %zu bytes\n", records.size(),
              static_cast<double>(record_bytes) / records.size(), document_text.size());

  compare("write 1 KB records", rounds,
          [&] { for (const Json& value : records) sink += json::write_compact(value).size(); },
          [&] { for (const Json& value : records) sink += value.dump().size(); });
  compare("write 1 MB document", rounds, [&] { sink += json::write_compact(document).size(); },
          [&] { sink += document.dump().size(); });
  compare("read 1 KB records", rounds,
          [&] {
            for (const auto& text : record_texts) sink += json_reader::parse_json(text)->size();
          },
          [&] { for (const auto& text : record_texts) sink += Json::parse(text).size(); });
  compare("read 1 MB document", rounds,
          [&] { sink += json_reader::parse_json(document_text)->size(); },
          [&] { sink += Json::parse(document_text).size(); });
  return sink == 0 ? 1 : 0;
}
