// Cost of telling, at a checkpoint, that a candidate is unchanged since its
// key was taken, as the run cursor's segment cache does for every candidate
// at every item checkpoint.
//
// At 1,000 and 10,000 train scores a candidate (8 candidates, each with that
// many train scores and 64 minibatch scores), side by side in one run:
//   compared  a key whose score lists are equal copies of the candidate's:
//             every score is compared (what each checkpoint paid while a key
//             held lists of its own);
//   shared    the key `CandidateKey::of` takes, which shares the lists.
// And the cost of taking a key, copying the lists or sharing them. Each
// figure is the median of 7 rounds, in nanoseconds per candidate; the last
// lines give the ratios compared / shared.
//
// Usage: candidate_key_bench

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "gepa/engine/records.hpp"
#include "gepa/run/cursor_segments.hpp"

namespace {

using quarn_gepa::cursor_segments::CandidateKey;
using quarn_gepa::engine::CandidateRecord;
using quarn_gepa::engine::RolloutScore;

std::vector<RolloutScore> scores_of(std::size_t count, const std::string& prefix) {
  std::vector<RolloutScore> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back({prefix + "example-" + std::to_string(i), "task-" + std::to_string(i),
                   static_cast<double>(i % 7) / 7.0});
  }
  return out;
}

template <class F>
double median_ns_per(std::size_t calls, F&& f) {
  std::vector<double> rounds;
  for (int round = 0; round < 7; ++round) {
    const auto start = std::chrono::steady_clock::now();
    f();
    const auto end = std::chrono::steady_clock::now();
    rounds.push_back(std::chrono::duration<double, std::nano>(end - start).count() /
                     static_cast<double>(calls));
  }
  std::sort(rounds.begin(), rounds.end());
  return rounds[rounds.size() / 2];
}

// A key as taken before the lists were shared: equal lists of its own.
CandidateKey copied_key(const CandidateRecord& candidate) {
  CandidateKey key = CandidateKey::of(candidate);
  key.fields.train_scores = candidate.train_scores.vector();
  key.fields.minibatch_scores = candidate.minibatch_scores.vector();
  return key;
}

}  // namespace

int main() {
  constexpr std::size_t kCandidates = 8;
  constexpr std::size_t kItems = 200;
  std::printf("%-8s %14s %14s %14s %14s\n", "scores", "match/compared", "match/shared",
              "key/copied", "key/shared");
  std::vector<std::pair<double, double>> ratios;
  for (const std::size_t count : {std::size_t{1000}, std::size_t{10000}}) {
    std::vector<CandidateRecord> candidates(kCandidates);
    for (std::size_t c = 0; c < kCandidates; ++c) {
      candidates[c].candidate_id = "candidate-" + std::to_string(c);
      candidates[c].train_scores = scores_of(count, "c" + std::to_string(c) + "-");
      candidates[c].minibatch_scores = scores_of(64, "m" + std::to_string(c) + "-");
    }
    std::vector<CandidateKey> compared;
    std::vector<CandidateKey> shared;
    for (const auto& candidate : candidates) {
      compared.push_back(copied_key(candidate));
      shared.push_back(CandidateKey::of(candidate));
    }
    std::size_t matched = 0;
    const auto matching = [&](const std::vector<CandidateKey>& keys) {
      return [&] {
        for (std::size_t item = 0; item < kItems; ++item) {
          for (std::size_t c = 0; c < kCandidates; ++c) matched += keys[c].matches(candidates[c]);
        }
      };
    };
    const double match_compared = median_ns_per(kItems * kCandidates, matching(compared));
    const double match_shared = median_ns_per(kItems * kCandidates, matching(shared));
    std::size_t taken = 0;
    const auto taking = [&](auto take) {
      return [&, take] {
        for (std::size_t item = 0; item < 20; ++item) {
          for (const auto& candidate : candidates) {
            taken += take(candidate).fields.train_scores.size();
          }
        }
      };
    };
    const double key_copied = median_ns_per(20 * kCandidates, taking(copied_key));
    const double key_shared = median_ns_per(
        20 * kCandidates, taking([](const CandidateRecord& c) { return CandidateKey::of(c); }));
    std::printf("%-8zu %14.0f %14.0f %14.0f %14.0f\n", count, match_compared, match_shared,
                key_copied, key_shared);
    ratios.emplace_back(match_compared / match_shared, key_copied / key_shared);
    if (matched == 0 || taken == 0) std::printf("(nothing matched)\n");
  }
  std::printf("ratio compared/shared: match %.1fx at 1,000, %.1fx at 10,000; key %.1fx, %.1fx\n",
              ratios[0].first, ratios[1].first, ratios[0].second, ratios[1].second);
  return 0;
}
