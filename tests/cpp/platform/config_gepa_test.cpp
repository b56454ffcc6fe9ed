/*
 * Exercises the reading, writing and validation of `GepaConfig`, the rollout, token, cost and time
 * limits derived from it, and the draw of minibatch positions. Most tests are tables: a row holds
 * a name, an input or a change to a config, and the exact message or values expected, and the loop
 * below the table runs it. TOML text goes through `from_toml`, JSON through the library's own
 * readers, and `message_of` or the shared `outcome` helper turns the result into text to compare.
 * Validation cases start from a config that is right but for the row's change, so the message
 * shows which check came first. Both the wording of messages and the order of checks are therefore
 * held fixed here, and a change to either shows up as a failed row.
 */
#include "platform/config.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/base/json.hpp"
#include "platform/base/toml_reader.hpp"
#include "platform/configured_limits.hpp"
#include "platform/limits.hpp"
#include "support/outcome.hpp"

namespace quarn_optimizer_platform::config {
namespace {

// The root table as far as these tests need it: only the `gepa` key.
struct Root {
  GepaConfig gepa;
  // The spec is a function-local static, so it is built once, on the first call, and the returned
  // reference stays valid. Since `gepa` is declared with a default, a text without that key yields
  // `GepaConfig{}`, which the empty-text row below relies on. `UnknownFields::Refuse` makes a
  // second root key an error.
  static const record::RecordSpec<Root>& spec() {
    static const record::RecordSpec<Root> spec{
        "Root", record::UnknownFields::Refuse, {record::defaulted("gepa", &Root::gepa, GepaConfig{})}};
    return spec;
  }
};

// Reads the text as a whole `Root` and hands back its one field, so key paths and positions in
// errors are those of a real document with a `gepa` key, not of a bare table. A reader failure
// leaves through QUARN_TRY unchanged, and the refusal tests inspect that error.
Result<GepaConfig> from_toml(const std::string& text) {
  QUARN_TRY(Root root, toml_reader::read_toml_text<Root>(text));
  return root.gepa;
}

// The reader's own message (TOML: without the position layout; JSON: without
// the position suffix), or "ok".
template <class T>
std::string message_of(const Result<T>& result) {
  // A success becomes a word as well, so a row that ought to fail but reads would show "ok"
  // against the expected message.
  if (result.ok()) return "ok";
  // The `template` keyword is needed because the type of `result` depends on `T`; without it the
  // `<` would be parsed as a comparison. The pointer is null when the error is of another kind,
  // and control falls through to the next test.
  if (const auto* decode = result.error().template get_if<error::TomlDecodeKind>()) {
    return decode->error.message;
  }
  if (const auto* json = result.error().template get_if<error::JsonKind>()) {
    return json->error.message;
  }
  // An error of neither kind keeps its full text, so an unexpected kind is readable in the failure
  // output and does not pass for an empty message.
  return result.error().to_string();
}

// The 43 keys in the order of the record's spec, which is also the order in which a positional
// array fills them: `max_generations` is element 1, `proposals_per_generation` element 2,
// `minibatch_size` element 3. This is not the sorted order that the written JSON has. A key added
// or moved in the spec must be added or moved here and in the 44-element TOML row.
constexpr const char* kKeyList =
    "one of `max_generations`, `proposals_per_generation`, `minibatch_size`, "
    "`minibatch_accept_margin`, `minibatch_acceptance_criterion`, `max_total_rollouts`, "
    "`max_train_rollouts`, `max_heldout_rollouts`, `rollout_submission_mode`, "
    "`rollout_poll_interval_ms`, `rollout_async_timeout_seconds`, `rollout_chunk_size`, "
    "`rollout_failure_rate_tolerance`, `frontier_type`, `selection_objective`, `objective_keys`, "
    "`objective_directions`, `acceptance_criterion`, `objective_acceptance`, "
    "`candidate_selector`, `batch_sampler`, `task_pools`, `pipeline`, `deployment_rule`, "
    "`leakage`, `max_cost_usd`, `max_time_seconds`, `no_improvement_generations`, "
    "`no_improvement_metric`, `score_threshold_value`, `score_threshold_metric`, "
    "`max_prompt_tokens`, `max_completion_tokens`, `max_total_tokens`, "
    "`proposer_estimated_cost_usd`, `proposer_estimated_prompt_tokens`, "
    "`proposer_estimated_completion_tokens`, `proposer_estimated_total_tokens`, "
    "`rollout_estimated_cost_usd`, `rollout_estimated_prompt_tokens`, "
    "`rollout_estimated_completion_tokens`, `rollout_estimated_total_tokens`, "
    "`rollout_estimated_wall_seconds`";

// A handful of defaults are first pinned as literal numbers, and then the many ways of saying
// nothing are compared with the default record as a whole. Without the literals, a changed default
// would go unnoticed, as both sides of the later comparisons would change together.
TEST(GepaConfigDefaults, AbsentEmptyAndPositionalFormsGiveTheDefault) {
  const GepaConfig expected;
  EXPECT_EQ(expected.max_generations, 2u);
  EXPECT_EQ(expected.minibatch_size, 8u);
  EXPECT_EQ(expected.max_total_rollouts, 256u);
  EXPECT_EQ(expected.rollout_poll_interval_ms, 250u);
  EXPECT_EQ(expected.rollout_async_timeout_seconds, 600u);
  EXPECT_EQ(expected.rollout_failure_rate_tolerance, 0.25);
  // The default list holds eight codes in ascending order. The later rows on this list check that
  // a given array takes its place.
  EXPECT_EQ(expected.pipeline.adaptive_rollout_concurrency.overload_status_codes,
            (std::vector<std::uint16_t>{408, 425, 429, 500, 502, 503, 504, 529}));
  // An empty array counts as a positional record with no elements, so it leaves the fields at
  // their defaults just as an empty table does. The last text opens the nested tables without
  // keys, to check that naming a sub-table does not clear the defaults inside it.
  for (const char* text : {"", "[gepa]\n", "gepa = {}\n", "gepa = []\n",
                           "[gepa.pipeline]\n[gepa.task_pools]\n[gepa.leakage]\n"
                           "[gepa.candidate_selector]\n[gepa.batch_sampler]\n"
                           "[gepa.objective_acceptance]\n[gepa.pipeline.workers]\n"
                           "[gepa.pipeline.adaptive_rollout_concurrency]\n"}) {
    SCOPED_TRACE(text);
    ASSERT_OK_AND_ASSIGN(const GepaConfig read, from_toml(text));
    EXPECT_EQ(read, expected);
  }
  // The JSON reader takes the bare record, with no `gepa` key around it, so these texts are the
  // record itself.
  for (const char* text : {"{}", "[]", " { } "}) {
    SCOPED_TRACE(text);
    ASSERT_OK_AND_ASSIGN(const GepaConfig read, gepa_config_from_json_text(text));
    EXPECT_EQ(read, expected);
  }
}

// Pins the complete written form of the default record. Unset options are written as null and not
// left out, so the member count stays at 43 whether or not options are set.
TEST(GepaConfigDefaults, DefaultJsonHoldsAll43KeysSortedWithTheNulls) {
  const Json written = to_json(GepaConfig{});
  ASSERT_EQ(written.size(), 43u);
  EXPECT_EQ(written.begin().key(), "acceptance_criterion");
  // The object's end iterator points past the last member, so it is stepped back once to reach the
  // greatest key in sorted order.
  EXPECT_EQ((--written.end()).key(), "task_pools");
  int nulls = 0;
  // Counts nulls at the top level alone. Nested ones, such as `epsilon` and `k` inside
  // `candidate_selector` or `mode` inside `pipeline`, are not part of the 21.
  for (const auto& member : written.items()) nulls += member.value().is_null() ? 1 : 0;
  EXPECT_EQ(nulls, 21);
  // The whole text is compared, so key order inside nested records and the form of numbers are
  // held too: a float default prints as `0.0`, not `0`. Note `max_cost_usd`, which is written as
  // 0.0 where the other unset limits are null, because a cost limit of zero means that no limit is
  // set.
  EXPECT_EQ(
      json::write_compact(written),
      R"({"acceptance_criterion":"primary_improvement",)"
      R"("batch_sampler":{"epoch_width":null,"field":null,"name":"seeded_shuffle"},)"
      R"("candidate_selector":{"epsilon":null,"k":null,"name":"pareto_weighted"},)"
      R"("deployment_rule":"optimization_selected","frontier_type":"per_example",)"
      R"("leakage":{"min_span_chars":32,"policy":"forbid"},"max_completion_tokens":null,)"
      R"("max_cost_usd":0.0,"max_generations":2,"max_heldout_rollouts":null,)"
      R"("max_prompt_tokens":null,"max_time_seconds":null,"max_total_rollouts":256,)"
      R"("max_total_tokens":null,"max_train_rollouts":null,"minibatch_accept_margin":0.0,)"
      R"("minibatch_acceptance_criterion":"primary_improvement","minibatch_size":8,)"
      R"("no_improvement_generations":null,"no_improvement_metric":null,)"
      R"("objective_acceptance":{"min_objective_delta":null,)"
      R"("objective_regression_tolerance":null,"protected_objectives":[]},)"
      R"("objective_directions":{},"objective_keys":[],)"
      R"("pipeline":{"adaptive_rollout_concurrency":{"decrease_step":10,"enabled":true,)"
      R"("increase_after_successes":16,"increase_step":10,"initial":50,"max":120,"min":1,)"
      R"("overload_status_codes":[408,425,429,500,502,503,504,529]},)"
      R"("adaptive_stage_workers":{"backlog_threshold":2,"enabled":false,"max":128,"min":1,)"
      R"("stale_gap_threshold":2},"delta_max":2,"max_in_flight_candidates":10,"mode":null,)"
      R"("speculative_completion":{"alpha":0.25,"enabled":false},"staleness_policy":"full",)"
      R"("workers":{"evaluate":1,"propose":1,"rollout":10}},)"
      R"("proposals_per_generation":1,"proposer_estimated_completion_tokens":null,)"
      R"("proposer_estimated_cost_usd":null,"proposer_estimated_prompt_tokens":null,)"
      R"("proposer_estimated_total_tokens":null,"rollout_async_timeout_seconds":600,)"
      R"("rollout_chunk_size":null,"rollout_estimated_completion_tokens":null,)"
      R"("rollout_estimated_cost_usd":null,"rollout_estimated_prompt_tokens":null,)"
      R"("rollout_estimated_total_tokens":null,"rollout_estimated_wall_seconds":null,)"
      R"("rollout_failure_rate_tolerance":0.25,"rollout_poll_interval_ms":250,)"
      R"("rollout_submission_mode":"async","score_threshold_metric":null,)"
      R"("score_threshold_value":null,"selection_objective":null,)"
      R"("task_pools":{"heldout":[],"minibatch":[],"pareto":[],"reflection":[]}})");
}

// Covers the forms a record may take in TOML: a keyed table, a sub-table, dotted keys, and an
// array that fills the fields by position. Reading checks types and names but not ranges or
// vocabulary, so several rows hold values that validation would later refuse.
TEST(GepaConfigToml, KeyedAndPositionalForms) {
  struct Case {
    const char* name;
    std::string text;
    // Holds the expectations of one row. A fatal assertion inside such a function leaves just that
    // function, not the loop, so later rows still run.
    std::function<void(const GepaConfig&)> check;
  };
  // Three rows spell the mode as a one-key table whose key is the variant and whose value is an
  // empty table or array. The array-of-tables row combines two forms: `[[gepa.pipeline]]` is an
  // array with one element, so the pipeline is read by position, its first field is `mode`, and
  // the element `{ flash_evolve = [] }` names the variant.
  const Case kCases[] = {
      {"positional two integers", "gepa = [5, 3]\n",
       [](const GepaConfig& c) {
         // Two elements fill the first two fields, and the third, `minibatch_size`, keeps its
         // default of 8.
         EXPECT_EQ(c.max_generations, 5u);
         EXPECT_EQ(c.proposals_per_generation, 3u);
         EXPECT_EQ(c.minibatch_size, 8u);
       }},
      {"44th element never read", "gepa = [7, 1, 8, 0.0, 'x', 256, 1, 1, 'sync', 1, 1, 1, 0.5, "
                                  "'f', 's', [], {}, 'c', [], [], [], [], [], 'd', [], 1.5, 1, 1, "
                                  "'m', 0.5, 'm', 1, 1, 1, 0.1, 1, 1, 1, 0.1, 1, 1, 1, 9, 'extra']\n",
       [](const GepaConfig& c) {
         // The array holds 43 values and a 44th, which TOML reading leaves alone; the JSON reader
         // refuses the same surplus with "trailing characters". Checking the first and the last
         // field shows that no element in between was skipped or taken twice, since a shift would
         // put 9 elsewhere.
         EXPECT_EQ(c.max_generations, 7u);
         EXPECT_EQ(c.rollout_estimated_wall_seconds, std::uint64_t{9});
       }},
      {"integers for floats", "[gepa]\nmax_cost_usd = 5\nrollout_failure_rate_tolerance = 1\n",
       [](const GepaConfig& c) {
         // A TOML integer is accepted where a float is wanted. The reverse does not hold: `8.0`
         // for a count is among the refusals.
         EXPECT_EQ(c.max_cost_usd, 5.0);
         EXPECT_EQ(c.rollout_failure_rate_tolerance, 1.0);
       }},
      {"dotted keys in the root", "gepa.max_generations = 4\ngepa.pipeline.workers.rollout = 4\n",
       [](const GepaConfig& c) {
         // Dotted keys open the intermediate tables themselves. Of the workers just `rollout` is
         // given, so the 10 becomes 4 and the other two stay at 1.
         EXPECT_EQ(c.max_generations, 4u);
         EXPECT_EQ(c.pipeline.workers, (GepaPipelineWorkers{1, 4, 1}));
       }},
      {"directions held in key order", "[gepa.objective_directions]\nb = 'up'\na = 'down'\n",
       [](const GepaConfig& c) {
         // The size is asserted fatally first, because the next line dereferences `begin()`, which
         // is not allowed on an empty map.
         ASSERT_EQ(c.objective_directions.size(), 2u);
         // The text gives `b` before `a`, yet `a` comes first: the map orders its keys. Validation
         // walks the entries in that order, which decides which bad direction is reported.
         EXPECT_EQ(c.objective_directions.begin()->first, "a");
       }},
      {"values kept as written", "[gepa]\nselection_objective = ''\nminibatch_size = 0\n"
                                 "frontier_type = ' Cells '\n",
       [](const GepaConfig& c) {
         // An empty text is a set option, not an absent one. The comparison with an empty string
         // would fail if the option held nothing.
         EXPECT_EQ(c.selection_objective, std::string());
         // Zero is read without complaint; the rule that it must be positive belongs to
         // validation. Likewise the blanks and the capital in the next value survive reading.
         EXPECT_EQ(c.minibatch_size, 0u);
         EXPECT_EQ(c.frontier_type, " Cells ");
       }},
      {"pipeline mode only", "[gepa]\npipeline = { mode = 'async_pipelined' }\n",
       [](const GepaConfig& c) {
         // After the mode is checked, it is cleared in a copy and the rest is compared with a
         // default pipeline, so that a stray change to a neighbouring field would be caught.
         EXPECT_EQ(c.pipeline.mode, GepaPipelineMode::AsyncPipelined);
         GepaPipelineConfig rest = c.pipeline;
         rest.mode.reset();
         EXPECT_EQ(rest, GepaPipelineConfig{});
       }},
      {"workers positional", "[gepa.pipeline]\nworkers = [2]\n",
       [](const GepaConfig& c) { EXPECT_EQ(c.pipeline.workers, (GepaPipelineWorkers{2, 10, 1})); }},
      {"mode as a one-key table", "[gepa.pipeline]\nmode = { flash_evolve = {} }\n",
       [](const GepaConfig& c) { EXPECT_EQ(c.pipeline.mode, GepaPipelineMode::FlashEvolve); }},
      {"mode as a one-key table of an array", "[gepa.pipeline]\nmode = { flash_evolve = [] }\n",
       [](const GepaConfig& c) { EXPECT_EQ(c.pipeline.mode, GepaPipelineMode::FlashEvolve); }},
      {"mode as a sub-table", "[gepa.pipeline.mode]\nflash_evolve = {}\n",
       [](const GepaConfig& c) { EXPECT_EQ(c.pipeline.mode, GepaPipelineMode::FlashEvolve); }},
      {"pipeline positional", "[gepa]\npipeline = ['flash_evolve', 'guarded', 4]\n",
       [](const GepaConfig& c) {
         // By position the pipeline takes the mode, then the staleness policy, then the number of
         // candidates in flight. The fourth field, the workers, is beyond the end of this array
         // and keeps its defaults.
         EXPECT_EQ(c.pipeline.mode, GepaPipelineMode::FlashEvolve);
         EXPECT_EQ(c.pipeline.staleness_policy, GepaStalenessPolicy::Guarded);
         EXPECT_EQ(c.pipeline.max_in_flight_candidates, 4u);
         EXPECT_EQ(c.pipeline.workers, GepaPipelineWorkers{});
       }},
      {"pipeline array of tables", "[[gepa.pipeline]]\nflash_evolve = []\n",
       [](const GepaConfig& c) { EXPECT_EQ(c.pipeline.mode, GepaPipelineMode::FlashEvolve); }},
      {"speculative positional", "[gepa.pipeline]\nspeculative_completion = [true, 0.5]\n",
       [](const GepaConfig& c) {
         // The two elements are the switch and alpha, in that order.
         EXPECT_EQ(c.pipeline.speculative_completion, (GepaSpeculativeCompletionConfig{true, 0.5}));
       }},
      {"stage workers keep their other defaults",
       "[gepa.pipeline]\nadaptive_stage_workers = { enabled = true, max = 8 }\n",
       [](const GepaConfig& c) {
         // Just the switch and the maximum were given, so the maximum goes from 128 to 8 while the
         // minimum of 1 and the two thresholds of 2 come from the defaults.
         EXPECT_EQ(c.pipeline.adaptive_stage_workers,
                   (GepaAdaptiveStageWorkersConfig{true, 1, 8, 2, 2}));
       }},
      {"rollout concurrency off keeps the codes",
       "[gepa.pipeline]\nadaptive_rollout_concurrency = [false]\n",
       [](const GepaConfig& c) {
         // A one-element array turns the feature off and touches nothing else. The expected value
         // is built from the defaults so that the status codes are compared as well.
         GepaAdaptiveRolloutConcurrencyConfig expected;
         expected.enabled = false;
         EXPECT_EQ(c.pipeline.adaptive_rollout_concurrency, expected);
       }},
      {"codes keep order and repeats",
       "[gepa.pipeline.adaptive_rollout_concurrency]\noverload_status_codes = [429, 429]\n",
       [](const GepaConfig& c) {
         // A given array replaces the eight default codes and is not merged with them. It is held
         // as a list: the repeat is kept and nothing is sorted.
         EXPECT_EQ(c.pipeline.adaptive_rollout_concurrency.overload_status_codes,
                   (std::vector<std::uint16_t>{429, 429}));
       }},
      {"empty codes", "[gepa.pipeline.adaptive_rollout_concurrency]\noverload_status_codes = []\n",
       [](const GepaConfig& c) {
         // An empty array is a real value, so the defaults do not come back. Validation accepts an
         // empty list too.
         EXPECT_TRUE(c.pipeline.adaptive_rollout_concurrency.overload_status_codes.empty());
       }},
      {"task pools positional", "[gepa]\ntask_pools = [['t1', 't2'], ['t1'], ['t1', 't2'], ['h1']]\n",
       [](const GepaConfig& c) {
         // The four pools come in the order pareto, minibatch, reflection, heldout. The brace
         // initialisers of pools further down depend on the same order.
         EXPECT_EQ(c.task_pools,
                   (GepaTaskPoolsConfig{{"t1", "t2"}, {"t1"}, {"t1", "t2"}, {"h1"}}));
       }},
      {"selector positional", "[gepa]\ncandidate_selector = ['top_k_pareto', 0.2, 5]\n",
       [](const GepaConfig& c) {
         // The elements are the name, epsilon and k. `std::uint64_t{5}` gives the optional its
         // exact type in the braces.
         EXPECT_EQ(c.candidate_selector,
                   (GepaCandidateSelectorConfig{"top_k_pareto", 0.2, std::uint64_t{5}}));
       }},
      {"sampler name only", "[gepa]\nbatch_sampler = ['stratified']\n",
       [](const GepaConfig& c) {
         // The two options after the name, the epoch width and the field, stay empty and are not
         // filled with a value that fits the sampler.
         EXPECT_EQ(c.batch_sampler, (GepaBatchSamplerConfig{"stratified", {}, {}}));
       }},
      {"objective acceptance positional", "[gepa]\nobjective_acceptance = [0.2]\n",
       [](const GepaConfig& c) {
         EXPECT_EQ(c.objective_acceptance, (GepaObjectiveAcceptanceConfig{0.2, {}, {}}));
       }},
      {"delta integer", "[gepa.objective_acceptance]\nmin_objective_delta = 1\n",
       [](const GepaConfig& c) { EXPECT_EQ(c.objective_acceptance.min_objective_delta, 1.0); }},
      {"leakage policy as written", "[gepa.leakage]\npolicy = ' WARN '\n",
       [](const GepaConfig& c) {
         // The policy keeps its blanks and capitals here, and the span keeps its default of 32.
         // The validation test accepts this same spelling, so the normalising happens at the check
         // and the stored text stays as written.
         EXPECT_EQ(c.leakage, (GepaLeakageConfig{" WARN ", 32}));
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A failed read ends the test here, since without a value there is nothing for the row's check
    // to look at.
    ASSERT_OK_AND_ASSIGN(const GepaConfig read, from_toml(c.text));
    c.check(read);
  }
}

// Pins the reader's wording for each kind of wrong input. The expected type named in a message
// tells counts (`usize`) from other unsigned numbers (`u64`, `u16`), so changing a field's
// declared width changes the message.
TEST(GepaConfigToml, RefusalsNameTheFirstFault) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  // Some rows follow from the positional form. In `[[gepa]]` the array's first element is a table,
  // and it is tried as `max_generations`, hence "map, expected usize". A date-time is seen as a
  // map with one private key, so it is refused for an unknown field and not for its type. In the
  // last row `minibatch_size` is reported although `max_generations` comes first in the spec and
  // in the alphabet: the order of the text decides.
  const Case kCases[] = {
      {"float for a count", "[gepa]\nminibatch_size = 8.0\n",
       "invalid type: floating point `8.0`, expected usize"},
      {"negative count", "[gepa]\nmax_generations = -1\n",
       "invalid value: integer `-1`, expected usize"},
      {"text for a count", "[gepa]\nrollout_chunk_size = 'big'\n",
       "invalid type: string \"big\", expected usize"},
      {"negative u64", "[gepa]\nrollout_poll_interval_ms = -5\n",
       "invalid value: integer `-5`, expected u64"},
      {"capitalised key", "[gepa]\nMax_Generations = 1\n",
       std::string("unknown field `Max_Generations`, expected ") + kKeyList},
      {"pipeline key in the gepa table", "[gepa]\nmode = 'flash_evolve'\n",
       std::string("unknown field `mode`, expected ") + kKeyList},
      {"text in place of the table", "gepa = 'fast'\n",
       "invalid type: string \"fast\", expected struct GepaConfig"},
      {"integer in place of the table", "gepa = 5\n",
       "invalid type: integer `5`, expected struct GepaConfig"},
      {"date-time in place of the table", "gepa = 1979-05-27T07:32:00Z\n",
       std::string("unknown field `$__toml_private_datetime`, expected ") + kKeyList},
      {"array of tables", "[[gepa]]\nmax_generations = 1\n",
       "invalid type: map, expected usize"},
      {"mode in capitals", "[gepa.pipeline]\nmode = 'Async_Pipelined'\n",
       "unknown variant `Async_Pipelined`, expected one of `sync_serial`, `async_pipelined`, "
       "`flash_evolve`"},
      {"mode with a blank", "[gepa.pipeline]\nmode = ' sync_serial'\n",
       "unknown variant ` sync_serial`, expected one of `sync_serial`, `async_pipelined`, "
       "`flash_evolve`"},
      {"policy in capitals", "[gepa.pipeline]\nstaleness_policy = 'Full'\n",
       "unknown variant `Full`, expected one of `full`, `guarded`, `reflective`"},
      {"mode as an empty table", "[gepa.pipeline]\nmode = {}\n",
       "wanted exactly 1 element, found 0 elements"},
      {"mode as a two-key table", "[gepa.pipeline]\nmode = { flash_evolve = {}, sync_serial = {} }\n",
       "wanted exactly 1 element, more than 1 element"},
      {"mode holding a value", "[gepa.pipeline]\nmode = { flash_evolve = 1 }\n",
       "expected table, found integer"},
      {"mode holding a table", "[gepa.pipeline]\nmode = { flash_evolve = { a = 1 } }\n",
       "expected empty table"},
      {"mode holding an array", "[gepa.pipeline]\nmode = { flash_evolve = [1] }\n",
       "expected empty array"},
      {"mode as a number", "[gepa.pipeline]\nmode = 2\n", "wanted string or table"},
      {"mode as a boolean", "[gepa.pipeline]\nmode = true\n", "wanted string or table"},
      {"unknown pipeline key", "[gepa.pipeline]\nmax_in_flight = 1\n",
       "unknown field `max_in_flight`, expected one of `mode`, `staleness_policy`, "
       "`max_in_flight_candidates`, `workers`, `delta_max`, `speculative_completion`, "
       "`adaptive_stage_workers`, `adaptive_rollout_concurrency`"},
      {"negative delta", "[gepa.pipeline]\ndelta_max = -1\n",
       "invalid value: integer `-1`, expected u64"},
      {"negative worker", "[gepa.pipeline]\nworkers = { propose = -3 }\n",
       "invalid value: integer `-3`, expected usize"},
      {"code too large", "[gepa.pipeline.adaptive_rollout_concurrency]\noverload_status_codes = [70000]\n",
       "invalid value: integer `70000`, expected u16"},
      {"negative code", "[gepa.pipeline.adaptive_rollout_concurrency]\noverload_status_codes = [-1]\n",
       "invalid value: integer `-1`, expected u16"},
      {"codes as text", "[gepa.pipeline.adaptive_rollout_concurrency]\noverload_status_codes = '429'\n",
       "invalid type: string \"429\", expected a sequence"},
      {"pool as text", "[gepa.task_pools]\npareto = 't1'\n",
       "invalid type: string \"t1\", expected a sequence"},
      {"pool of numbers", "[gepa.task_pools]\npareto = [1]\n",
       "invalid type: integer `1`, expected a string"},
      {"unknown pool", "[gepa.task_pools]\ntrain = []\n",
       "unknown field `train`, expected one of `pareto`, `minibatch`, `reflection`, `heldout`"},
      {"selector as text", "[gepa]\ncandidate_selector = 'pareto'\n",
       "invalid type: string \"pareto\", expected struct GepaCandidateSelectorConfig"},
      {"sampler as a number", "[gepa]\nbatch_sampler = 3\n",
       "invalid type: integer `3`, expected struct GepaBatchSamplerConfig"},
      {"negative k", "[gepa.candidate_selector]\nk = -2\n",
       "invalid value: integer `-2`, expected usize"},
      {"negative span", "[gepa.leakage]\nmin_span_chars = -1\n",
       "invalid value: integer `-1`, expected usize"},
      {"leakage as text", "[gepa]\nleakage = 'warn'\n",
       "invalid type: string \"warn\", expected struct GepaLeakageConfig"},
      {"objective acceptance as a boolean", "[gepa]\nobjective_acceptance = true\n",
       "invalid type: boolean `true`, expected struct GepaObjectiveAcceptanceConfig"},
      {"unknown leakage key", "[gepa.leakage]\nspan = 1\n",
       "unknown field `span`, expected `policy` or `min_span_chars`"},
      {"first fault wins", "[gepa]\nminibatch_size = 'x'\nmax_generations = -1\n",
       "invalid type: string \"x\", expected usize"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto read = from_toml(c.text);
    // Fatal, because the lines below take the error out of the result, and a successful result has
    // none.
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind(), ErrorKind::TomlDecode);
    // Compares the bare message. The position and the quoted source line are left to the next
    // test, which keeps these rows free of column numbers.
    EXPECT_EQ(message_of(read), c.message);
  }
}

// The one place where the full layout of a TOML error is held, together with the path of keys that
// leads to the faulty value.
TEST(GepaConfigToml, FailureShowsPositionAndKeyPath) {
  const auto read = from_toml("[gepa]\nmax_generations = -1\n");
  ASSERT_FALSE(read.ok());
  const auto* decode = read.error().get_if<error::TomlDecodeKind>();
  ASSERT_NE(decode, nullptr);
  // The path starts at the root key, because `from_toml` reads a whole document and not just the
  // section.
  EXPECT_EQ(decode->error.key_path, (std::vector<std::string>{"gepa", "max_generations"}));
  // The value starts at column 19, counted from 1: `max_generations` is 15 characters and the
  // blank, the equals sign and the blank make 18. Two carets mark the two characters of `-1`. The
  // text ends with a line break.
  EXPECT_EQ(read.error().to_string(),
            "toml decode error: TOML parse error at line 2, column 19\n"
            "  |\n"
            "2 | max_generations = -1\n"
            "  |                   ^^\n"
            "invalid value: integer `-1`, expected usize\n");
}

// Checks the points where JSON differs from TOML, above all null, which TOML does not have, along
// with partial and positional records.
TEST(GepaConfigJson, ReadsObjectAndPositionalForms) {
  // Null for an optional field means absent, so a record that spells out its nulls equals the
  // default. A plain count does not accept null, as the refusals show.
  ASSERT_OK_AND_ASSIGN(const GepaConfig nulls,
                       gepa_config_from_json_text(R"({"max_train_rollouts": null,
                         "pipeline": {"mode": null}})"));
  EXPECT_EQ(nulls, GepaConfig{});

  // Elements one to three are filled by position; `max_total_rollouts`, the sixth, is past the end
  // and keeps 256.
  ASSERT_OK_AND_ASSIGN(const GepaConfig three, gepa_config_from_json_text("[4, 2, 16]"));
  EXPECT_EQ(three.max_generations, 4u);
  EXPECT_EQ(three.proposals_per_generation, 2u);
  EXPECT_EQ(three.minibatch_size, 16u);
  EXPECT_EQ(three.max_total_rollouts, 256u);

  // In JSON the one-key form of a variant carries null as its value, where TOML uses an empty
  // table or array. The token limit is the greatest 64-bit unsigned number.
  ASSERT_OK_AND_ASSIGN(const GepaConfig variant,
                       gepa_config_from_json_text(
                           R"({"pipeline": {"mode": {"flash_evolve": null}}, "max_total_tokens": 18446744073709551615, "max_cost_usd": 5})"));
  EXPECT_EQ(variant.pipeline.mode, GepaPipelineMode::FlashEvolve);
  // This value does not fit a signed 64-bit integer, nor a double exactly (the nearest double is
  // 2^64), so equality shows that it was carried as unsigned the whole way.
  EXPECT_EQ(variant.max_total_tokens, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(variant.max_cost_usd, 5.0);

  ASSERT_OK_AND_ASSIGN(const GepaTaskPoolsConfig pools,
                       gepa_task_pools_from_json_text(R"({"pareto": ["a"], "heldout": ["h"]})"));
  // The two pools that were not named are empty. The reader lets that pass, while
  // `validate_gepa_task_pools_config` would refuse the empty minibatch pool.
  EXPECT_EQ(pools, (GepaTaskPoolsConfig{{"a"}, {}, {}, {"h"}}));
}

// The JSON counterpart of the TOML refusals. Two of them have no TOML counterpart above: a surplus
// positional value is an error here, and so is a repeated key.
TEST(GepaConfigJson, Refusals) {
  // The default record's values in key order, and one more.
  const Json defaults = to_json(GepaConfig{});
  Json values = Json::array();
  // The keys are walked in the order of the spec, since that is how positional values are matched;
  // iterating over the JSON object would give sorted order and put values against the wrong
  // fields. The name is copied into a `std::string` for the lookup.
  for (const std::string_view key : GepaConfig::spec().keys()) values.push_back(defaults[std::string(key)]);
  // The first 43 values are valid in their places, so the reader gets through them and the surplus
  // one is what it refuses.
  values.push_back(1);
  const std::string forty_four = json::write_compact(values);
  struct Case {
    const char* name;
    std::string text;
    // Empty stands for the unknown-key row alone. Its message is joined with `kKeyList` at run
    // time, which does not fit a literal, so the loop builds it.
    const char* message;
  };
  // The null policy fails with "expected value", unlike the null count, whose message names the
  // type: a plain enumeration is read differently from a number. The two `max_generations` keys
  // are refused as a duplicate, so neither value quietly wins.
  const Case kCases[] = {
      {"null for a count", R"({"max_generations": null})", "invalid type: null, expected usize"},
      {"negative count", R"({"minibatch_size": -1})", "invalid value: integer `-1`, expected usize"},
      {"44 values", forty_four, "trailing characters"},
      {"null policy", R"({"pipeline": {"staleness_policy": null}})",
       "expected value"},
      {"repeated key", R"({"max_generations": 1, "max_generations": 2})",
       "duplicate field `max_generations`"},
      {"unknown key", R"({"Max_Generations": 1})", ""},
      {"text as the record", R"("gepa")", "invalid type: string \"gepa\", expected struct GepaConfig"},
      {"pool entries not text", R"({"task_pools": {"pareto": [1]}})",
       "invalid type: integer `1`, expected a string"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto read = gepa_config_from_json_text(c.text);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind(), ErrorKind::Json);
    if (std::string(c.message).empty()) {
      EXPECT_EQ(message_of(read), std::string("unknown field `Max_Generations`, expected ") + kKeyList);
    } else {
      EXPECT_EQ(message_of(read), c.message);
    }
  }
  const auto positioned = gepa_config_from_json_text("{\n \"max_generations\": null}");
  ASSERT_FALSE(positioned.ok());
  // Looks for the line number without fixing the column; on failure the complete text is shown.
  EXPECT_NE(positioned.error().to_string().find(" at line 2 column"), std::string::npos)
      << positioned.error().to_string();
}

// A record written and read again must be equal, both through the JSON value and through its text.
// A field that is written but not read, or the other way round, would come back as its default.
TEST(GepaConfigJson, WrittenRecordReadsBackEqual) {
  // The fields set below are moved away from their defaults, because a lost field that held its
  // default would not be noticed. They cover an option, both pipeline enumerations, a map, lists,
  // nested options and a float.
  GepaConfig config;
  config.max_train_rollouts = 100;
  config.pipeline.mode = GepaPipelineMode::AsyncPipelined;
  config.pipeline.staleness_policy = GepaStalenessPolicy::Reflective;
  config.objective_directions = {{"a", "up"}, {"b", "down"}};
  config.objective_keys = {"a", "b"};
  config.candidate_selector.epsilon = 0.3;
  config.batch_sampler.field = "meta.level";
  config.task_pools = {{"t1"}, {"t1"}, {"t1"}, {"h1"}};
  // The greatest 64-bit value checks that writing does not go through a signed number or a double.
  config.max_total_tokens = std::numeric_limits<std::uint64_t>::max();
  config.proposer_estimated_cost_usd = 0.5;
  const Json written = to_json(config);
  ASSERT_OK_AND_ASSIGN(const GepaConfig back, gepa_config_from_json(written));
  EXPECT_EQ(back, config);
  // The second way goes through text, so the writer's number and string forms are checked along
  // with the parser.
  ASSERT_OK_AND_ASSIGN(const GepaConfig from_text,
                       gepa_config_from_json_text(json::write_compact(written)));
  EXPECT_EQ(from_text, config);

  // A NaN threshold is written as null and reads back as absent.
  GepaConfig nan_threshold;
  // JSON has no NaN, so this is a case where the round trip does not give back what was put in.
  nan_threshold.score_threshold_value = std::nan("");
  EXPECT_TRUE(to_json(nan_threshold)["score_threshold_value"].is_null());
  ASSERT_OK_AND_ASSIGN(const GepaConfig nan_back, gepa_config_from_json(to_json(nan_threshold)));
  // Compared with `nullopt` and not with the original, as NaN is not equal even to itself.
  EXPECT_EQ(nan_back.score_threshold_value, std::nullopt);
}

// ---- Validation ----

struct Taskset {
  // Every train and held-out id used by `valid_config` is in these lists. The id `t9` is in
  // neither, and the row on membership uses it.
  std::vector<std::string> train_ids{"t1", "t2", "t3"};
  std::vector<std::string> heldout_ids{"h1", "h2"};
};

// The section's checks in the order the whole-configuration validation runs
// them (with nothing between them that these tests set).
Status validate_section(const GepaConfig& config, const Taskset& taskset = {}) {
  // Each step returns its failure at once, so a config with several faults reports the one from
  // the earliest step. The rows that combine faults depend on this order: keys of the section,
  // then sub-tables, then limits.
  QUARN_CHECK(validate_gepa_keys(config));
  QUARN_CHECK(validate_gepa_sub_tables(config, taskset.train_ids, taskset.heldout_ids));
  // Limits come last, so a negative cost limit is not reported while a pool or a policy is still
  // wrong.
  return validate_gepa_limits(config);
}

// The default config does not pass validation, since its pools are empty. This is the default with
// pools that keep the rules: none is empty, the minibatch pool `t1` is within the reflection pool
// `t1`, `t3`, the held-out pool shares no id with the others, and the ids are in `Taskset`.
GepaConfig valid_config() {
  GepaConfig config;
  config.task_pools = {{"t1", "t2"}, {"t1"}, {"t1", "t3"}, {"h1"}};
  return config;
}

// Runs the three steps of `validate_section` over the valid config with one or more faults put in.
// Rows with two faults fix the order of the checks; rows with "ok" fix what is still allowed at a
// boundary or after normalising.
TEST(GepaConfigValidation, EveryCheckInItsOrder) {
  using Mutation = std::function<void(GepaConfig&)>;
  struct Case {
    const char* name;
    // Applied to a fresh copy of the valid config, so a row states just its difference.
    Mutation mutate;
    const char* message;  // "ok" when the configuration passes
  };
  // NaN compares false with any number, so a check written as `x < 0` would let it through; the
  // NaN rows hold the checks to refusing it. Infinity is likewise above zero yet not finite.
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  // Fields normalise differently, and the messages show it. Frontier and selector names accept
  // blanks, capitals and hyphens, and are quoted as written. Directions accept a capital but not
  // hyphens for underscores. Negative zero passes where a value must be non-negative, and -1e-300
  // does not, so there is no rounding allowance. Of the directions `b` and `a`, the fault in `a`
  // is found, as the map orders its keys.
  const Case kCases[] = {
      {"valid base", [](GepaConfig&) {}, "ok"},
      {"zero minibatch", [](GepaConfig& c) { c.minibatch_size = 0; },
       "gepa.minibatch_size must be positive"},
      {"zero minibatch hides zero total",
       [](GepaConfig& c) {
         // Both counts are zero and the minibatch size is reported, so it is checked before the
         // total.
         c.minibatch_size = 0;
         c.max_total_rollouts = 0;
       },
       "gepa.minibatch_size must be positive"},
      {"zero total", [](GepaConfig& c) { c.max_total_rollouts = 0; },
       "gepa.max_total_rollouts must be positive"},
      {"zero train", [](GepaConfig& c) { c.max_train_rollouts = 0; },
       "gepa.max_train_rollouts must be positive when set"},
      {"zero heldout", [](GepaConfig& c) { c.max_heldout_rollouts = 0; },
       "gepa.max_heldout_rollouts must be positive when set"},
      {"submission in capitals", [](GepaConfig& c) { c.rollout_submission_mode = " ASYNC "; }, "ok"},
      {"unknown submission", [](GepaConfig& c) { c.rollout_submission_mode = "polling"; },
       "gepa.rollout_submission_mode must be sync or async, got \"polling\""},
      {"zero poll", [](GepaConfig& c) { c.rollout_poll_interval_ms = 0; },
       "gepa.rollout_poll_interval_ms must be positive"},
      {"zero async timeout", [](GepaConfig& c) { c.rollout_async_timeout_seconds = 0; },
       "gepa.rollout_async_timeout_seconds must be positive"},
      {"tolerance above 1", [](GepaConfig& c) { c.rollout_failure_rate_tolerance = 1.5; },
       "gepa.rollout_failure_rate_tolerance must be between 0.0 and 1.0"},
      {"tolerance NaN", [nan](GepaConfig& c) { c.rollout_failure_rate_tolerance = nan; },
       "gepa.rollout_failure_rate_tolerance must be between 0.0 and 1.0"},
      {"tolerance bounds", [](GepaConfig& c) { c.rollout_failure_rate_tolerance = 1.0; }, "ok"},
      {"frontier normalised", [](GepaConfig& c) { c.frontier_type = " Per-Objective "; }, "ok"},
      {"unknown frontier", [](GepaConfig& c) { c.frontier_type = "Cells"; },
       "gepa.frontier_type must be per_example, per_objective, or per_example_objective, got "
       "\"Cells\""},
      {"blank selection objective", [](GepaConfig& c) { c.selection_objective = " \t"; },
       "gepa.selection_objective must be non-empty when set"},
      {"blank objective key", [](GepaConfig& c) { c.objective_keys = {"a", "  "}; },
       "gepa.objective_keys entries must be non-empty"},
      {"blank direction key", [](GepaConfig& c) { c.objective_directions = {{" ", "up"}}; },
       "gepa.objective_directions keys must be non-empty"},
      {"first direction in key order",
       [](GepaConfig& c) { c.objective_directions = {{"b", "up"}, {"a", "sideways"}}; },
       "gepa.objective_directions values must be maximize/higher_is_better or "
       "minimize/lower_is_better; got \"sideways\""},
      {"direction with capital", [](GepaConfig& c) { c.objective_directions = {{"a", "Maximize"}}; },
       "ok"},
      {"direction with hyphens",
       [](GepaConfig& c) { c.objective_directions = {{"a", "higher-is-better"}}; },
       "gepa.objective_directions values must be maximize/higher_is_better or "
       "minimize/lower_is_better; got \"higher-is-better\""},
      {"direction shown as written",
       [](GepaConfig& c) { c.objective_directions = {{"a", " max-imize"}}; },
       "gepa.objective_directions values must be maximize/higher_is_better or "
       "minimize/lower_is_better; got \" max-imize\""},
      {"negative margin", [](GepaConfig& c) { c.minibatch_accept_margin = -0.1; },
       "gepa.minibatch_accept_margin must be finite and non-negative"},
      {"negative zero margin", [](GepaConfig& c) { c.minibatch_accept_margin = -0.0; }, "ok"},
      {"infinite margin", [inf](GepaConfig& c) { c.minibatch_accept_margin = inf; },
       "gepa.minibatch_accept_margin must be finite and non-negative"},
      {"criterion normalised",
       [](GepaConfig& c) { c.acceptance_criterion = " Primary-Improvement "; }, "ok"},
      {"minibatch criterion", [](GepaConfig& c) { c.minibatch_acceptance_criterion = "best"; },
       "gepa.minibatch_acceptance_criterion must be primary_improvement, improvement_or_equal, "
       "primary_or_objective, any_objective_improved, or protected_objective_guard; got \"best\""},
      {"both criteria wrong",
       [](GepaConfig& c) {
         // The overall criterion is checked before the minibatch one, although the spec lists them
         // the other way round. The message quotes the normalised name: `Best-One` appears as
         // `best_one`, unlike the frontier type, which is quoted as written.
         c.acceptance_criterion = "Best-One";
         c.minibatch_acceptance_criterion = "worst";
       },
       "gepa.acceptance_criterion must be primary_improvement, improvement_or_equal, "
       "primary_or_objective, any_objective_improved, or protected_objective_guard; got "
       "\"best_one\""},
      {"negative zero delta",
       [](GepaConfig& c) { c.objective_acceptance.min_objective_delta = -0.0; }, "ok"},
      {"tiny negative delta",
       [](GepaConfig& c) { c.objective_acceptance.min_objective_delta = -1e-300; },
       "gepa.objective_acceptance.min_objective_delta must be finite and non-negative"},
      {"NaN tolerance",
       [nan](GepaConfig& c) { c.objective_acceptance.objective_regression_tolerance = nan; },
       "gepa.objective_acceptance.objective_regression_tolerance must be finite and non-negative"},
      {"blank protected objective",
       [](GepaConfig& c) { c.objective_acceptance.protected_objectives = {"x", "  "}; },
       "gepa.objective_acceptance.protected_objectives entries must be non-empty"},
      {"selector normalised", [](GepaConfig& c) { c.candidate_selector.name = " Top-K-Pareto "; },
       "ok"},
      {"unknown selector", [](GepaConfig& c) { c.candidate_selector.name = "best"; },
       "gepa.candidate_selector.name must be pareto_weighted, pareto, uniform_pareto, random, "
       "current_best, top_k_pareto, or epsilon_greedy; got \"best\""},
      {"empty selector", [](GepaConfig& c) { c.candidate_selector.name = ""; },
       "gepa.candidate_selector.name must be pareto_weighted, pareto, uniform_pareto, random, "
       "current_best, top_k_pareto, or epsilon_greedy; got \"\""},
      {"name fault hides epsilon",
       [](GepaConfig& c) {
         // An epsilon of 2.0 is outside 0 to 1, but the unknown name is reported first.
         c.candidate_selector.name = "best";
         c.candidate_selector.epsilon = 2.0;
       },
       "gepa.candidate_selector.name must be pareto_weighted, pareto, uniform_pareto, random, "
       "current_best, top_k_pareto, or epsilon_greedy; got \"best\""},
      {"epsilon bounds", [](GepaConfig& c) { c.candidate_selector.epsilon = 1.0; }, "ok"},
      {"epsilon above 1", [](GepaConfig& c) { c.candidate_selector.epsilon = 1.5; },
       "gepa.candidate_selector.epsilon must be finite and between 0.0 and 1.0"},
      {"epsilon infinite", [inf](GepaConfig& c) { c.candidate_selector.epsilon = inf; },
       "gepa.candidate_selector.epsilon must be finite and between 0.0 and 1.0"},
      {"k zero", [](GepaConfig& c) { c.candidate_selector.k = 0; },
       "gepa.candidate_selector.k must be positive when set"},
      {"sampler alternative name", [](GepaConfig& c) { c.batch_sampler.name = "Sequential-Epoch"; },
       "ok"},
      {"selector name as sampler", [](GepaConfig& c) { c.batch_sampler.name = "random"; },
       "gepa.batch_sampler.name must be seeded_shuffle, epoch_shuffled, ordered_epoch, or "
       "stratified; got \"random\""},
      {"epoch width zero", [](GepaConfig& c) { c.batch_sampler.epoch_width = 0; },
       "gepa.batch_sampler.epoch_width must be positive when set"},
      {"blank field", [](GepaConfig& c) { c.batch_sampler.field = "  "; },
       "gepa.batch_sampler.field must be non-empty when set"},
      {"empty pools", [](GepaConfig& c) { c.task_pools = {}; },
       "gepa.task_pools.pareto must contain at least one task id"},
      {"pools against taskset", [](GepaConfig& c) { c.task_pools.pareto = {"t9"}; },
       "gepa.task_pools pareto/minibatch/reflection ids must come from taskset.train_ids; "
       "unknown: [\"t9\"]"},
      {"pipeline policy", [](GepaConfig& c) {
         // The mode is left unset here, and the message speaks of `sync_serial`: for the staleness
         // policy an unset mode counts as serial.
         c.pipeline.staleness_policy = GepaStalenessPolicy::Guarded;
       },
       "gepa.pipeline.staleness_policy = Guarded is incompatible with sync_serial; use full"},
      {"contract", [](GepaConfig& c) { c.proposals_per_generation = 2; },
       "gepa.proposals_per_generation > 1 with implicit SyncSerial is invalid; set "
       "[gepa.pipeline] mode = \"async_pipelined\" (recommended) or mode = \"sync_serial\" "
       "explicitly"},
      {"contract with explicit serial",
       [](GepaConfig& c) {
         // Two proposals a generation are refused with an unset mode and accepted here, where
         // serial is asked for by name. For this rule, then, unset and `SyncSerial` are not the
         // same, and a default must not be filled in before the check.
         c.proposals_per_generation = 2;
         c.pipeline.mode = GepaPipelineMode::SyncSerial;
       },
       "ok"},
      {"deployment normalised", [](GepaConfig& c) { c.deployment_rule = "Heldout-Best"; }, "ok"},
      {"unknown deployment", [](GepaConfig& c) { c.deployment_rule = " Latest "; },
       "gepa.deployment_rule must be optimization_selected or heldout_best; got \"latest\""},
      {"leakage in capitals", [](GepaConfig& c) { c.leakage.policy = " WARN "; }, "ok"},
      {"leakage shown lower-cased", [](GepaConfig& c) { c.leakage.policy = "Forbid-All"; },
       "gepa.leakage.policy must be forbid, warn, or allow; got \"forbid-all\""},
      {"policy hides span",
       [](GepaConfig& c) {
         // `warning` is not taken for `warn`, as the policy must match in full. Its fault is
         // reported before the zero span.
         c.leakage.policy = "warning";
         c.leakage.min_span_chars = 0;
       },
       "gepa.leakage.policy must be forbid, warn, or allow; got \"warning\""},
      {"zero span under allow",
       [](GepaConfig& c) {
         // The span must be positive even under `allow`; the check does not depend on the policy.
         c.leakage.policy = "allow";
         c.leakage.min_span_chars = 0;
       },
       "gepa.leakage.min_span_chars must be positive"},
      {"deployment before leakage",
       [](GepaConfig& c) {
         // Both names are unknown, and the deployment rule comes before the leakage table.
         c.deployment_rule = "latest";
         c.leakage.policy = "off";
       },
       "gepa.deployment_rule must be optimization_selected or heldout_best; got \"latest\""},
      {"negative cost", [](GepaConfig& c) { c.max_cost_usd = -1.0; },
       "gepa.max_cost_usd must be finite and non-negative"},
      {"NaN cost", [nan](GepaConfig& c) { c.max_cost_usd = nan; },
       "gepa.max_cost_usd must be finite and non-negative"},
      {"zero time limit", [](GepaConfig& c) { c.max_time_seconds = 0; },
       "gepa.max_time_seconds must be positive"},
      {"zero total tokens", [](GepaConfig& c) { c.max_total_tokens = 0; },
       "gepa.max_total_tokens must be positive"},
      {"cost estimates before token estimates",
       [](GepaConfig& c) {
         // The cost estimates of both sides are checked before the token estimates, so the rollout
         // cost is reported ahead of the proposer's prompt tokens. Negative zero fails here
         // because an estimate must be above zero, while a margin may be equal to it.
         c.proposer_estimated_prompt_tokens = 0;
         c.rollout_estimated_cost_usd = -0.0;
       },
       "gepa.rollout_estimated_cost_usd must be positive"},
      {"NaN cost estimate", [nan](GepaConfig& c) { c.proposer_estimated_cost_usd = nan; },
       "gepa.proposer_estimated_cost_usd must be positive"},
      {"zero wall estimate", [](GepaConfig& c) { c.rollout_estimated_wall_seconds = 0; },
       "gepa.rollout_estimated_wall_seconds must be positive"},
      {"zero chunk", [](GepaConfig& c) { c.rollout_chunk_size = 0; },
       "gepa.rollout_chunk_size must be positive"},
      {"estimate positivity before the chunk",
       [](GepaConfig& c) {
         // The chunk size is checked after the estimates, so the zero estimate is what gets
         // reported.
         c.rollout_chunk_size = 0;
         c.rollout_estimated_total_tokens = 0;
       },
       "gepa.rollout_estimated_total_tokens must be positive"},
      {"cost limit without estimates", [](GepaConfig& c) { c.max_cost_usd = 5.0; },
       "gepa.proposer_estimated_cost_usd is required and must be positive when the "
       "corresponding hard limit is set"},
      {"zero generations pass", [](GepaConfig& c) { c.max_generations = 0; }, "ok"},
      {"NaN threshold passes", [nan](GepaConfig& c) { c.score_threshold_value = nan; }, "ok"},
      {"earliest place wins",
       [](GepaConfig& c) {
         // One fault for each step of `validate_section`: the cost belongs to the limits, the span
         // to the sub-tables, the blank key to the section's keys. The last one set is the first
         // one checked.
         c.max_cost_usd = -1.0;
         c.leakage.min_span_chars = 0;
         c.objective_keys = {""};
       },
       "gepa.objective_keys entries must be non-empty"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so that one row's faults do not reach the next.
    GepaConfig config = valid_config();
    c.mutate(config);
    const Status status = validate_section(config);
    if (std::string(c.message) == "ok") {
      EXPECT_OK(status);
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().kind(), ErrorKind::Config);
      // The table holds the message without the common prefix, which is added here. The comparison
      // is on the full text, so a message with an extra tail fails as well.
      EXPECT_EQ(status.error().to_string(), std::string("configuration error: ") + c.message);
    }
  }
}

// Check 17: each set limit and estimate must be positive, in this order; a
// zero in every one of them reports them one by one as each is mended.
TEST(GepaConfigValidation, LimitsAndEstimatesPositiveInOrder) {
  GepaConfig config = valid_config();
  config.max_time_seconds = 0;
  config.max_prompt_tokens = 0;
  config.max_completion_tokens = 0;
  config.max_total_tokens = 0;
  config.proposer_estimated_cost_usd = 0.0;
  // Infinity is above zero and still gets the "must be positive" message: for a cost estimate, not
  // finite counts as not positive.
  config.rollout_estimated_cost_usd = std::numeric_limits<double>::infinity();
  config.proposer_estimated_prompt_tokens = 0;
  config.proposer_estimated_completion_tokens = 0;
  config.proposer_estimated_total_tokens = 0;
  config.rollout_estimated_prompt_tokens = 0;
  config.rollout_estimated_completion_tokens = 0;
  config.rollout_estimated_total_tokens = 0;
  config.rollout_estimated_wall_seconds = 0;
  // Set wrong from the start, so it must stay hidden behind the thirteen others until they have
  // been put right.
  config.rollout_chunk_size = 0;
  // The sequence of this list is the assertion: entry by entry it must agree with the order in
  // which validation looks. The names are written out because the message is built from them.
  const std::vector<std::pair<std::string, std::function<void(GepaConfig&)>>> order = {
      {"max_time_seconds", [](GepaConfig& c) { c.max_time_seconds = 1000; }},
      {"max_prompt_tokens", [](GepaConfig& c) { c.max_prompt_tokens = 1000; }},
      {"max_completion_tokens", [](GepaConfig& c) { c.max_completion_tokens = 1000; }},
      {"max_total_tokens", [](GepaConfig& c) { c.max_total_tokens = 1000; }},
      {"proposer_estimated_cost_usd", [](GepaConfig& c) { c.proposer_estimated_cost_usd = 0.1; }},
      {"rollout_estimated_cost_usd", [](GepaConfig& c) { c.rollout_estimated_cost_usd = 0.1; }},
      {"proposer_estimated_prompt_tokens",
       [](GepaConfig& c) { c.proposer_estimated_prompt_tokens = 1; }},
      {"proposer_estimated_completion_tokens",
       [](GepaConfig& c) { c.proposer_estimated_completion_tokens = 1; }},
      {"proposer_estimated_total_tokens",
       [](GepaConfig& c) { c.proposer_estimated_total_tokens = 1; }},
      {"rollout_estimated_prompt_tokens",
       [](GepaConfig& c) { c.rollout_estimated_prompt_tokens = 1; }},
      {"rollout_estimated_completion_tokens",
       [](GepaConfig& c) { c.rollout_estimated_completion_tokens = 1; }},
      {"rollout_estimated_total_tokens",
       [](GepaConfig& c) { c.rollout_estimated_total_tokens = 1; }},
      {"rollout_estimated_wall_seconds",
       [](GepaConfig& c) { c.rollout_estimated_wall_seconds = 1; }},
  };
  // On each pass the entries before `key` have been put right and it is still wrong, along with
  // those after it. Expecting its message therefore shows that it comes before the rest.
  for (const auto& [key, mend] : order) {
    SCOPED_TRACE(key);
    EXPECT_EQ(quarn_test::outcome(validate_section(config)),
              "configuration error: gepa." + key + " must be positive");
    // Done after the check, so that the next pass finds the next fault. A value that failed to
    // mend would repeat its message and fail the following pass.
    mend(config);
  }
  EXPECT_EQ(quarn_test::outcome(validate_section(config)),
            "configuration error: gepa.rollout_chunk_size must be positive");
  config.rollout_chunk_size = 4;
  // The token limits are now set, and each has its proposer and rollout estimates, so the rule
  // that limits need estimates is met too. The cost limit is still 0.0 and sets no limit.
  EXPECT_OK(validate_section(config));
}

// Calls the pipeline check directly, without pools or limits. Rows that end in "while off" tell
// which settings are checked even when their feature is switched off.
TEST(GepaConfigValidation, PipelineChecks) {
  using Mutation = std::function<void(GepaPipelineConfig&)>;
  struct Case {
    const char* name;
    Mutation mutate;
    const char* message;
  };
  // A stage maximum of 0 is reported as below the minimum, since the default minimum is 1, and not
  // as a zero of its own. The stale gap may be zero, while the backlog threshold next to it may
  // not. An initial concurrency of 200 is above the default maximum of 120.
  const Case kCases[] = {
      {"default", [](GepaPipelineConfig&) {}, "ok"},
      {"guarded with async",
       [](GepaPipelineConfig& p) {
         // The refusal of a guarded policy depends on the mode, and so does the advice in the
         // message: here the policy is reserved for another mode, with serial it is incompatible.
         p.mode = GepaPipelineMode::AsyncPipelined;
         p.staleness_policy = GepaStalenessPolicy::Guarded;
       },
       "gepa.pipeline.staleness_policy = Guarded is reserved for flash_evolve; use full with "
       "async_pipelined"},
      {"reflective with serial",
       [](GepaPipelineConfig& p) {
         p.mode = GepaPipelineMode::SyncSerial;
         p.staleness_policy = GepaStalenessPolicy::Reflective;
       },
       "gepa.pipeline.staleness_policy = Reflective is incompatible with sync_serial; use full"},
      {"guarded with flash",
       [](GepaPipelineConfig& p) {
         // Of the three modes this is the one with which a guarded policy passes.
         p.mode = GepaPipelineMode::FlashEvolve;
         p.staleness_policy = GepaStalenessPolicy::Guarded;
       },
       "ok"},
      {"no candidates in flight", [](GepaPipelineConfig& p) { p.max_in_flight_candidates = 0; },
       "gepa.pipeline.max_in_flight_candidates must be positive"},
      {"no proposers", [](GepaPipelineConfig& p) { p.workers.propose = 0; },
       "gepa.pipeline.workers.propose must be positive"},
      {"no rollout workers", [](GepaPipelineConfig& p) { p.workers.rollout = 0; },
       "gepa.pipeline.workers.rollout must be positive"},
      {"no evaluators", [](GepaPipelineConfig& p) { p.workers.evaluate = 0; },
       "gepa.pipeline.workers.evaluate must be positive"},
      {"speculation without flash",
       [](GepaPipelineConfig& p) {
         // Alpha is zero as well, which would be a fault under `flash_evolve`, but the wrong mode
         // is reported first.
         p.mode = GepaPipelineMode::AsyncPipelined;
         p.speculative_completion = {true, 0.0};
       },
       "gepa.pipeline.speculative_completion requires mode = \"flash_evolve\""},
      {"speculation without a mode",
       [](GepaPipelineConfig& p) { p.speculative_completion.enabled = true; },
       "gepa.pipeline.speculative_completion requires mode = \"flash_evolve\""},
      {"alpha one",
       [](GepaPipelineConfig& p) {
         // The upper end of the range belongs to it, the lower does not: 1.0 passes here, and 0.0
         // fails in the next row.
         p.mode = GepaPipelineMode::FlashEvolve;
         p.speculative_completion = {true, 1.0};
       },
       "ok"},
      {"alpha zero",
       [](GepaPipelineConfig& p) {
         p.mode = GepaPipelineMode::FlashEvolve;
         p.speculative_completion = {true, 0.0};
       },
       "gepa.pipeline.speculative_completion.alpha must be in (0, 1]"},
      {"alpha negative zero",
       [](GepaPipelineConfig& p) {
         // Negative zero equals zero in a comparison, so it is not above zero and fails in the
         // same way.
         p.mode = GepaPipelineMode::FlashEvolve;
         p.speculative_completion = {true, -0.0};
       },
       "gepa.pipeline.speculative_completion.alpha must be in (0, 1]"},
      {"alpha unchecked while off",
       [](GepaPipelineConfig& p) { p.speculative_completion = {false, std::nan("")}; }, "ok"},
      {"stage min zero while off", [](GepaPipelineConfig& p) { p.adaptive_stage_workers.min = 0; },
       "gepa.pipeline.adaptive_stage_workers.min must be positive"},
      {"stage max below min while off",
       [](GepaPipelineConfig& p) { p.adaptive_stage_workers.max = 0; },
       "gepa.pipeline.adaptive_stage_workers.max must be >= min"},
      {"stage backlog zero",
       [](GepaPipelineConfig& p) { p.adaptive_stage_workers.backlog_threshold = 0; },
       "gepa.pipeline.adaptive_stage_workers.backlog_threshold must be positive"},
      {"stale gap unchecked",
       [](GepaPipelineConfig& p) { p.adaptive_stage_workers.stale_gap_threshold = 0; }, "ok"},
      {"rollout min zero while off",
       [](GepaPipelineConfig& p) {
         // The minimum is checked although the feature is off. Compare alpha, where even NaN
         // passes while speculation is off.
         p.adaptive_rollout_concurrency.enabled = false;
         p.adaptive_rollout_concurrency.min = 0;
       },
       "gepa.pipeline.adaptive_rollout_concurrency.min must be positive"},
      {"rollout max below min before initial",
       [](GepaPipelineConfig& p) {
         // With these bounds the default initial value of 50 is out of range too. The bounds are
         // compared with each other first, so the message points to the pair and not to the
         // initial value.
         p.adaptive_rollout_concurrency.min = 5;
         p.adaptive_rollout_concurrency.max = 3;
       },
       "gepa.pipeline.adaptive_rollout_concurrency.max must be >= min"},
      {"initial above max",
       [](GepaPipelineConfig& p) { p.adaptive_rollout_concurrency.initial = 200; },
       "gepa.pipeline.adaptive_rollout_concurrency.initial must be between min and max"},
      {"initial at the bounds",
       [](GepaPipelineConfig& p) {
         // The default maximum is 120, so minimum, initial value and maximum all coincide. Both
         // bounds are inclusive, and a range of a single value is allowed.
         p.adaptive_rollout_concurrency.initial = 120;
         p.adaptive_rollout_concurrency.min = 120;
       },
       "ok"},
      {"increase step zero",
       [](GepaPipelineConfig& p) { p.adaptive_rollout_concurrency.increase_step = 0; },
       "gepa.pipeline.adaptive_rollout_concurrency.increase_step must be positive"},
      {"decrease step zero",
       [](GepaPipelineConfig& p) { p.adaptive_rollout_concurrency.decrease_step = 0; },
       "gepa.pipeline.adaptive_rollout_concurrency.decrease_step must be positive"},
      {"successes zero",
       [](GepaPipelineConfig& p) { p.adaptive_rollout_concurrency.increase_after_successes = 0; },
       "gepa.pipeline.adaptive_rollout_concurrency.increase_after_successes must be positive"},
      {"empty codes", [](GepaPipelineConfig& p) { p.adaptive_rollout_concurrency.overload_status_codes.clear(); },
       "ok"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    GepaPipelineConfig pipeline;
    c.mutate(pipeline);
    // `outcome` gives "ok" or the error's text, so both kinds of row go through one comparison.
    EXPECT_EQ(quarn_test::outcome(validate_gepa_pipeline_config(pipeline)),
              std::string(c.message) == "ok" ? "ok" : std::string("configuration error: ") + c.message);
  }
  // The contract between proposals and mode concerns more than one proposal; one is fine with an
  // unset mode.
  EXPECT_OK(validate_gepa_search_pipeline_contract(1, GepaPipelineConfig{}));
  // Zero proposals pass this rule too. The refusal of two is in the test of the whole section.
  EXPECT_OK(validate_gepa_search_pipeline_contract(0, GepaPipelineConfig{}));
}

// Checks the pools in two stages: first their shape and their relations to one another, then
// whether the ids belong to the taskset. An unknown id is reported just when the shape is right.
TEST(GepaConfigValidation, TaskPoolShapeThenMembership) {
  struct Case {
    const char* name;
    GepaTaskPoolsConfig pools;
    // Given for each row so that one of them can shrink the list; the held-out ids are fixed in
    // the loop.
    std::vector<std::string> train_ids;
    const char* message;
  };
  const std::vector<std::string> train{"a", "b", "t1", "t2"};
  // In the row on repeats, `b`, `a`, `b` against a reflection pool of `a` lists `b` once: the
  // lists in messages are sorted and free of repeats. Overlaps are gathered from several pools,
  // `x` from pareto and `y` from reflection, and shown in braces. A leading blank makes ` a`
  // another id than `a`, and `T1` is not `t1`. The last row shows that repeats within a pool are
  // allowed and that pareto ids need not be in the reflection pool.
  const Case kCases[] = {
      {"only pareto", {{"a"}, {}, {}, {}}, train,
       "gepa.task_pools.minibatch must contain at least one task id"},
      {"blank pareto entry before empty minibatch", {{"", "a"}, {}, {}, {}}, train,
       "gepa.task_pools.pareto entries must be non-empty"},
      {"blank reflection entry", {{"a"}, {"a"}, {"a", " \t"}, {"h"}}, train,
       "gepa.task_pools.reflection entries must be non-empty"},
      {"missing once, sorted", {{"a"}, {"b", "a", "b"}, {"a"}, {"h"}}, train,
       "gepa.task_pools.minibatch must be a subset of gepa.task_pools.reflection; missing from "
       "reflection: [\"b\"]"},
      {"subset before overlap", {{"a"}, {"c"}, {"a"}, {"a"}}, train,
       "gepa.task_pools.minibatch must be a subset of gepa.task_pools.reflection; missing from "
       "reflection: [\"c\"]"},
      {"overlap set", {{"x"}, {"a"}, {"a", "y"}, {"y", "x"}}, train,
       "gepa.task_pools.heldout must be disjoint from pareto, minibatch, and reflection pools; "
       "overlaps: {\"x\", \"y\"}"},
      {"leading blank is another id", {{"a"}, {"a"}, {" a"}, {"h"}}, train,
       "gepa.task_pools.minibatch must be a subset of gepa.task_pools.reflection; missing from "
       "reflection: [\"a\"]"},
      {"unknown train ids", {{"a", "z"}, {"a"}, {"a", "q"}, {"h1"}}, {"a", "b"},
       "gepa.task_pools pareto/minibatch/reflection ids must come from taskset.train_ids; "
       "unknown: [\"q\", \"z\"]"},
      {"ids compared exactly", {{"T1"}, {"t1"}, {"t1"}, {"h1"}}, train,
       "gepa.task_pools pareto/minibatch/reflection ids must come from taskset.train_ids; "
       "unknown: [\"T1\"]"},
      {"shape before membership", {{"zz"}, {"a"}, {"a"}, {"a"}}, train,
       "gepa.task_pools.heldout must be disjoint from pareto, minibatch, and reflection pools; "
       "overlaps: {\"a\"}"},
      {"unknown heldout", {{"a"}, {"a"}, {"a"}, {"h1", "h9"}}, train,
       "gepa.task_pools.heldout ids must come from taskset.heldout_ids; unknown: [\"h9\"]"},
      {"empty reflection", {{"a"}, {"a"}, {}, {"h1"}}, train,
       "gepa.task_pools.reflection must contain at least one task id"},
      {"empty heldout", {{"a"}, {"a"}, {"a"}, {}}, train,
       "gepa.task_pools.heldout must contain at least one task id"},
      {"blank minibatch entry", {{"a"}, {"\t"}, {"a"}, {"h1"}}, train,
       "gepa.task_pools.minibatch entries must be non-empty"},
      {"blank heldout entry", {{"a"}, {"a"}, {"a"}, {" "}}, train,
       "gepa.task_pools.heldout entries must be non-empty"},
      {"repeats and separate pareto", {{"t2", "t2"}, {"t1", "t1"}, {"t1"}, {"h1", "h1"}}, train,
       "ok"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Status status = validate_gepa_task_pools_config(c.pools);
    // Runs on a right shape alone, so a shape fault is not overwritten. `h1` is the one known
    // held-out id; the rows that use `h` are refused at the first stage and do not get this far.
    if (status.ok()) status = validate_task_pools_against_taskset(c.pools, c.train_ids, {"h1"});
    EXPECT_EQ(quarn_test::outcome(status),
              std::string(c.message) == "ok" ? "ok" : std::string("configuration error: ") + c.message);
  }
}

// ---- Configured limits ----

TEST(ConfiguredLimits, EachHardLimitDemandsItsEstimates) {
  using Mutation = std::function<void(GepaConfig&)>;
  // Each row starts from a default config and sets limits, estimates or both. The rule under test:
  // a hard limit is of use just when the cost of a proposer call and of a rollout can be estimated
  // beforehand, so setting one demands both sides.
  struct Case {
    const char* name;
    Mutation mutate;
    const char* message;
  };
  // A cost limit counts as set when it is above zero, so 0.0 and NaN set none and demand nothing
  // here; refusing NaN is the task of another check. An optional token limit counts as set
  // whenever it holds a value, even 0, as the row on completion tokens shows.
  const Case kCases[] = {
      {"no limit, no estimates", [](GepaConfig&) {}, "ok"},
      {"zero cost limit", [](GepaConfig& c) { c.max_cost_usd = 0.0; }, "ok"},
      {"NaN cost limit sets none", [](GepaConfig& c) { c.max_cost_usd = std::nan(""); }, "ok"},
      {"cost without either estimate", [](GepaConfig& c) { c.max_cost_usd = 5.0; },
       "gepa.proposer_estimated_cost_usd is required and must be positive when the corresponding "
       "hard limit is set"},
      {"cost without rollout estimate",
       [](GepaConfig& c) {
         // With the proposer's side given, the message moves on to the rollout side. The row
         // before, with neither, names the proposer first.
         c.max_cost_usd = 5.0;
         c.proposer_estimated_cost_usd = 0.1;
       },
       "gepa.rollout_estimated_cost_usd is required and must be positive when the corresponding "
       "hard limit is set"},
      {"infinite cost limit counts",
       [](GepaConfig& c) {
         // An infinite limit is above zero and so demands estimates. An infinite estimate does not
         // satisfy the demand, which is why the rollout side is still reported.
         c.max_cost_usd = std::numeric_limits<double>::infinity();
         c.proposer_estimated_cost_usd = 0.1;
         c.rollout_estimated_cost_usd = std::numeric_limits<double>::infinity();
       },
       "gepa.rollout_estimated_cost_usd is required and must be positive when the corresponding "
       "hard limit is set"},
      {"cost reported before tokens",
       [](GepaConfig& c) {
         // Both limits lack their estimates, and cost is looked at before tokens.
         c.max_cost_usd = 1.0;
         c.max_prompt_tokens = 10;
       },
       "gepa.proposer_estimated_cost_usd is required and must be positive when the corresponding "
       "hard limit is set"},
      {"prompt tokens", [](GepaConfig& c) {
         c.max_prompt_tokens = 10;
         c.proposer_estimated_prompt_tokens = 5;
       },
       "gepa.rollout_estimated_prompt_tokens is required and must be positive when the "
       "corresponding hard limit is set"},
      {"prompt limit does not demand totals",
       [](GepaConfig& c) {
         // The limit on prompt tokens asks for the two prompt estimates and leaves completion and
         // total estimates unasked.
         c.max_prompt_tokens = 10;
         c.proposer_estimated_prompt_tokens = 5;
         c.rollout_estimated_prompt_tokens = 5;
       },
       "ok"},
      {"completion tokens", [](GepaConfig& c) { c.max_completion_tokens = 0; },
       "gepa.proposer_estimated_completion_tokens is required and must be positive when the "
       "corresponding hard limit is set"},
      {"total from a prompt estimate, rollout missing",
       [](GepaConfig& c) {
         // A limit on the total is more lenient: one positive part is enough for a side. The
         // proposer's prompt estimate of 100 covers that side, so the message is about the
         // rollout.
         c.max_total_tokens = 100;
         c.proposer_estimated_prompt_tokens = 100;
       },
       "gepa rollout token estimate requires either a positive total token estimate or positive "
       "prompt/completion estimates when gepa.max_total_tokens is set"},
      {"total proposer side first", [](GepaConfig& c) { c.max_total_tokens = 100; },
       "gepa proposer token estimate requires either a positive total token estimate or "
       "positive prompt/completion estimates when gepa.max_total_tokens is set"},
      {"total from both sides",
       [](GepaConfig& c) {
         // The proposer gives a total and the rollout a part, so the two sides need not state
         // their estimates in the same way.
         c.max_total_tokens = 100;
         c.proposer_estimated_total_tokens = 10;
         c.rollout_estimated_completion_tokens = 1;
       },
       "ok"},
      {"saturating sum",
       [](GepaConfig& c) {
         // The sum of prompt and completion would wrap from 2^64 - 1 to 0 and look like no
         // estimate at all. Saturating keeps it at the greatest value, which is positive, and the
         // row passes.
         c.max_total_tokens = 100;
         c.proposer_estimated_prompt_tokens = std::numeric_limits<std::uint64_t>::max();
         c.proposer_estimated_completion_tokens = 1;
         c.rollout_estimated_total_tokens = 1;
       },
       "ok"},
      {"completion rollout side",
       [](GepaConfig& c) {
         c.max_completion_tokens = 1;
         c.proposer_estimated_completion_tokens = 1;
       },
       "gepa.rollout_estimated_completion_tokens is required and must be positive when the "
       "corresponding hard limit is set"},
      {"prompt proposer side", [](GepaConfig& c) { c.max_prompt_tokens = 1; },
       "gepa.proposer_estimated_prompt_tokens is required and must be positive when the "
       "corresponding hard limit is set"},
      {"time without wall estimate", [](GepaConfig& c) { c.max_time_seconds = 60; },
       "gepa.rollout_estimated_wall_seconds is required and must be positive when the "
       "corresponding hard limit is set"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A default config without pools is enough, since this check looks at limits and estimates and
    // not at rows.
    GepaConfig config;
    c.mutate(config);
    EXPECT_EQ(quarn_test::outcome(configured_limits::validate_gepa_limit_config(config)),
              std::string(c.message) == "ok" ? "ok" : std::string("configuration error: ") + c.message);
  }
}

// Three held-out rows: the final held-out evaluation measures the best
// candidate and the seed, 6 rollouts. Budgets that cannot hold them are
// refused before the run spends anything; the others leave the loop the rest.
TEST(ConfiguredLimits, BudgetsHoldTheFinalHeldoutEvaluation) {
  struct Case {
    const char* name;
    // An empty option leaves that split without an allowance of its own, and the total then stands
    // in for it.
    std::optional<std::uint64_t> train;
    std::optional<std::uint64_t> heldout;
    std::uint64_t total;
    const char* message;
    // The rollouts the training loop may use, compared just for the rows that pass; the 0 in
    // refused rows is a filler.
    std::uint64_t loop_limit;
  };
  // With a train limit set, the loop gets that limit: 20 stays 20. With a held-out limit alone,
  // the loop gets the total, as the held-out part is paid from its own allowance. With neither,
  // both share the total, and the loop gets what is left after the 6 held-out rollouts: 20 - 6 =
  // 14 and 256 - 6 = 250. The seed needs 2 rollouts on the 2 pareto rows, so a shared total must
  // be at least 8.
  const Case kCases[] = {
      {"held-out allowance below 2 x rows", 20, 5, 256,
       "gepa.max_heldout_rollouts = 5 cannot hold the final held-out evaluation: the final "
       "held-out evaluation needs 6 rollouts (2 candidates on 3 held-out rows); set "
       "gepa.max_heldout_rollouts to at least 6",
       0},
      {"held-out allowance of one rollout a row", {}, 3, 256,
       "gepa.max_heldout_rollouts = 3 cannot hold the final held-out evaluation: the final "
       "held-out evaluation needs 6 rollouts (2 candidates on 3 held-out rows); set "
       "gepa.max_heldout_rollouts to at least 6",
       0},
      {"held-out allowance at 2 x rows", 20, 6, 256, "ok", 20},
      {"train limit, the total as held-out allowance", 20, {}, 5,
       "gepa.max_total_rollouts = 5 (the held-out allowance while gepa.max_heldout_rollouts is "
       "unset) cannot hold the final held-out evaluation: the final held-out evaluation needs 6 "
       "rollouts (2 candidates on 3 held-out rows); set gepa.max_total_rollouts to at least 6",
       0},
      {"train allowance short of the seed by one", 1, 6, 256,
       "gepa.max_train_rollouts = 1 cannot hold the seed's full-train evaluation: the seed needs "
       "2 rollouts (2 pareto rows); set gepa.max_train_rollouts to at least 2",
       0},
      {"train allowance of exactly the seed", 2, 6, 256, "ok", 2},
      {"held-out allowance alone, the total short of the seed", {}, 6, 1,
       "gepa.max_total_rollouts = 1 (the train allowance while gepa.max_train_rollouts is unset) "
       "cannot hold the seed's full-train evaluation: the seed needs 2 rollouts (2 pareto rows); "
       "set gepa.max_total_rollouts to at least 2",
       0},
      {"held-out allowance alone, the total exactly the seed", {}, 6, 2, "ok", 2},
      {"only the total, room left for training", {}, {}, 20, "ok", 14},
      {"only the total, the default", {}, {}, 256, "ok", 250},
      {"only the total, exactly the seed and the held-out", {}, {}, 8, "ok", 2},
      {"only the total, short of the seed and the held-out", {}, {}, 7,
       "gepa.max_total_rollouts = 7 cannot hold the seed's full-train evaluation and the final "
       "held-out evaluation: the seed needs 2 rollouts (2 pareto rows) and the final held-out "
       "evaluation needs 6 rollouts (2 candidates on 3 held-out rows); set "
       "gepa.max_total_rollouts to at least 8",
       0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    GepaConfig config;
    // The row counts drive the sums: two here for the seed, and three held-out rows below, taken
    // twice for the final evaluation.
    config.task_pools.pareto = {"t1", "t2"};
    config.task_pools.heldout = {"h1", "h2", "h3"};
    config.max_train_rollouts = c.train;
    config.max_heldout_rollouts = c.heldout;
    config.max_total_rollouts = c.total;
    EXPECT_EQ(quarn_test::outcome(configured_limits::validate_gepa_rollout_room(config)),
              std::string(c.message) == "ok" ? "ok" : std::string("configuration error: ") + c.message);
    // A refused budget has no meaningful loop limit, so it is not asked for.
    if (std::string(c.message) == "ok") {
      EXPECT_EQ(configured_limits::train_loop_rollout_limit(config), c.loop_limit);
    }
  }
  // Without a generation the seed is the only candidate the final
  // evaluation can measure: it keeps one rollout a held-out row.
  const struct {
    // Sizes of the two pools; the ids are generated below, because a pool of a thousand rows is
    // needed. A large pareto pool shows that one held-out pass, and not two, is set aside: 1030 -
    // 20 leaves 1010, and 1020 leaves exactly the 1000 that the seed needs. With two passes the
    // total of 1020 would be too small.
    std::size_t pareto;
    std::size_t heldout;
    std::uint64_t total;
    const char* message;
    std::uint64_t loop_limit;
  } kSeedOnly[] = {
      {1000, 20, 1030, "ok", 1010},
      {1000, 20, 1020, "ok", 1000},
      {2, 3, 4,
       "gepa.max_total_rollouts = 4 cannot hold the seed's full-train evaluation and the final "
       "held-out evaluation: the seed needs 2 rollouts (2 pareto rows) and the final held-out "
       "evaluation needs 3 rollouts (1 candidate on 3 held-out rows); set "
       "gepa.max_total_rollouts to at least 5",
       0},
  };
  for (const auto& c : kSeedOnly) {
    SCOPED_TRACE(c.total);
    GepaConfig config;
    // Zero generations is what changes the final evaluation from two candidates to one. In the
    // refused row the need is 2 + 3 = 5, not 8.
    config.max_generations = 0;
    for (std::size_t i = 0; i < c.pareto; ++i) config.task_pools.pareto.push_back(fmt::format("t{}", i));
    for (std::size_t i = 0; i < c.heldout; ++i) config.task_pools.heldout.push_back(fmt::format("h{}", i));
    config.max_total_rollouts = c.total;
    EXPECT_EQ(quarn_test::outcome(configured_limits::validate_gepa_rollout_room(config)),
              std::string(c.message) == "ok" ? "ok" : std::string("configuration error: ") + c.message);
    if (std::string(c.message) == "ok") {
      EXPECT_EQ(configured_limits::train_loop_rollout_limit(config), c.loop_limit);
    }
  }
  // Without held-out rows there is nothing to hold: the loop has the total.
  GepaConfig no_heldout;
  no_heldout.max_total_rollouts = 3;
  EXPECT_EQ(quarn_test::outcome(configured_limits::validate_gepa_rollout_room(no_heldout)), "ok");
  // The pareto pool is empty as well, so the seed needs nothing and the small total of 3 passes.
  EXPECT_EQ(configured_limits::train_loop_rollout_limit(no_heldout), 3u);
}

TEST(ConfiguredLimits, TokenCostAndTimeLimitsHoldTheSeedAndTheHeldoutEvaluation) {
  // Two pareto rows and three held-out rows: the seed and the final held-out
  // evaluation take 8 rollouts (2 + 2 x 3), 5 without a generation (2 + 3).
  const struct {
    const char* name;
    std::function<void(GepaConfig&)> set;
    // For a refusal this is the start of the message and not necessarily all of it; the row on
    // prompt tokens gives just its beginning.
    const char* message;
  } kCases[] = {
      {"total tokens, exactly held", [](GepaConfig& c) { c.max_total_tokens = 160; }, "ok"},
      {"total tokens, one short", [](GepaConfig& c) { c.max_total_tokens = 159; },
       "gepa.max_total_tokens = 159 tokens cannot hold the seed's full-train evaluation and the "
       "final held-out evaluation: their 8 rollouts (2 for the seed, 6 held-out) need 160 tokens "
       "at gepa.rollout_estimated_total_tokens = 20 tokens a rollout; set gepa.max_total_tokens "
       "to at least 160 tokens"},
      {"total tokens from prompt and completion",
       [](GepaConfig& c) {
         // Without a total estimate the two parts are added, 12 + 8 = 20, and the message names
         // both keys as the source. The need is the same 160 tokens.
         c.rollout_estimated_total_tokens.reset();
         c.max_total_tokens = 100;
       },
       "gepa.max_total_tokens = 100 tokens cannot hold the seed's full-train evaluation and the "
       "final held-out evaluation: their 8 rollouts (2 for the seed, 6 held-out) need 160 tokens "
       "at gepa.rollout_estimated_prompt_tokens + gepa.rollout_estimated_completion_tokens = 20 "
       "tokens a rollout; set gepa.max_total_tokens to at least 160 tokens"},
      {"prompt tokens", [](GepaConfig& c) { c.max_prompt_tokens = 95; },
       "gepa.max_prompt_tokens = 95 tokens cannot hold"},
      {"seed only", [](GepaConfig& c) {
         // Without a generation 5 rollouts remain, and 5 x 20 is exactly the limit of 100. With a
         // generation the same limit is refused in the row above.
         c.max_generations = 0;
         c.max_total_tokens = 100;
       }, "ok"},
      {"cost, exactly held", [](GepaConfig& c) { c.max_cost_usd = 0.08; }, "ok"},
      {"cost, short", [](GepaConfig& c) { c.max_cost_usd = 0.07; },
       "gepa.max_cost_usd = 0.07 USD cannot hold the seed's full-train evaluation and the final "
       "held-out evaluation: their 8 rollouts (2 for the seed, 6 held-out) need 0.08 USD at "
       "gepa.rollout_estimated_cost_usd = 0.01 USD a rollout; set gepa.max_cost_usd to at least "
       "0.08 USD"},
      {"time, short", [](GepaConfig& c) { c.max_time_seconds = 7; },
       "gepa.max_time_seconds = 7 seconds cannot hold the seed's full-train evaluation and the "
       "final held-out evaluation: their 8 rollouts (2 for the seed, 6 held-out) need 8 seconds "
       "at gepa.rollout_estimated_wall_seconds = 1 seconds a rollout; set "
       "gepa.max_time_seconds to at least 8 seconds"},
  };
  // The cost of exactly 0.08 passes without a rounding allowance: the product is 8 x 0.01, and
  // multiplying a double by a power of two adds no rounding. Other counts of rollouts could land
  // slightly above the limit as written. For prompt tokens the need is 8 x 12 = 96, one more than
  // the 95 given.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    GepaConfig config;
    config.task_pools.pareto = {"t1", "t2"};
    config.task_pools.heldout = {"h1", "h2", "h3"};
    config.rollout_estimated_prompt_tokens = 12;
    config.rollout_estimated_completion_tokens = 8;
    // Given apart from the two parts although it equals their sum, so that rows can tell from the
    // key in the message which source was used.
    config.rollout_estimated_total_tokens = 20;
    config.rollout_estimated_cost_usd = 0.01;
    config.rollout_estimated_wall_seconds = 1;
    // Applied after the estimates, since a row may take one of them away again.
    c.set(config);
    const std::string outcome =
        quarn_test::outcome(configured_limits::validate_gepa_limit_room(config));
    if (std::string(c.message) == "ok") {
      EXPECT_EQ(outcome, "ok");
    } else {
      // A reverse search from position 0 can match at the start alone, so this is a test for a
      // prefix. The full outcome is printed when it fails.
      EXPECT_EQ(outcome.rfind(std::string("configuration error: ") + c.message, 0), 0u) << outcome;
    }
  }
}

// Checks whether the rest of a budget pays for a further proposer call together with a number of
// rollouts, and which limit falls short first. The ledger is changed step by step, so each block
// builds on the amounts left by the one before.
TEST(ConfiguredLimits, TheRoomLeftPaysForAProposerCallAndItsRollouts) {
  GepaConfig config;
  config.max_total_tokens = 2000;
  config.rollout_estimated_total_tokens = 20;
  config.proposer_estimated_total_tokens = 1500;
  config.max_cost_usd = 1.0;
  config.rollout_estimated_cost_usd = 0.01;
  config.proposer_estimated_cost_usd = 0.5;
  config.max_time_seconds = 100;
  config.rollout_estimated_wall_seconds = 1;
  // The second argument is the time of a proposer call in seconds. It comes back as the amount per
  // proposal of the time limit, since the config sets no such estimate itself.
  const auto limits = configured_limits::estimated_limits(config, 30);
  ASSERT_EQ(limits.size(), 3u);
  // Three limits are set, and the list runs tokens, cost, time, so index 2 is the time limit. The
  // order matters below, where the first limit that falls short is returned.
  EXPECT_EQ(limits[2].per_proposal, 30.0);

  limits::BudgetLedgerSnapshot ledger;
  ledger.max_total_tokens = 2000;
  ledger.remaining_total_tokens = 1660;
  ledger.max_cost_usd = 1.0;
  ledger.remaining_cost_usd = 0.6;
  ledger.remaining_wall_seconds = 100;
  // 1660 tokens: the call's 1500 and 8 rollouts of 20; a ninth does not fit.
  EXPECT_EQ(configured_limits::first_limit_short_of(limits, ledger, true, 8), nullptr);
  // Nine rollouts need 1500 + 180 = 1680 tokens against 1660 left. Cost would still do, at 0.59 of
  // 0.60, and so would time, at 39 of 100 seconds, so the token limit is the one that must be
  // named.
  const auto* short_limit = configured_limits::first_limit_short_of(limits, ledger, true, 9);
  ASSERT_NE(short_limit, nullptr);
  EXPECT_EQ(short_limit->key, "gepa.max_total_tokens");
  // A tenth of a dollar left beside the call pays for ten rollouts of a cent.
  ledger.remaining_total_tokens = 100000;
  EXPECT_EQ(configured_limits::first_limit_short_of(limits, ledger, true, 10), nullptr);
  // With ample tokens, eleven rollouts cost 0.50 + 0.11 = 0.61, a cent more than is left. Time is
  // no obstacle at 41 seconds.
  short_limit = configured_limits::first_limit_short_of(limits, ledger, true, 11);
  ASSERT_NE(short_limit, nullptr);
  EXPECT_EQ(short_limit->key, "gepa.max_cost_usd");
  // A cost some commit left unknown leaves no room; a call larger than the
  // room is short even of no rollout.
  ledger.remaining_cost_usd.reset();
  // The flag is false here: no proposer call is counted, and a single rollout is already too much
  // while the remaining cost is unknown. An absent amount must not be read as having no limit.
  EXPECT_EQ(configured_limits::first_limit_short_of(limits, ledger, false, 1)->key,
            "gepa.max_cost_usd");
  ledger.remaining_cost_usd = 0.6;
  // The call alone takes 30 seconds, one more than is left, so the limit falls short with zero
  // rollouts. Tokens and cost are enough, at 1500 and 0.50.
  ledger.remaining_wall_seconds = 29;
  EXPECT_EQ(configured_limits::first_limit_short_of(limits, ledger, true, 0)->key,
            "gepa.max_time_seconds");
  // Without the call, the fewest rollouts any limit pays for.
  EXPECT_EQ(configured_limits::rollouts_within_limits(limits, ledger), 29u);
  // With no limits in the list nothing holds the number down, so the result is the greatest value
  // and not zero. A caller taking a minimum with it gets the other operand.
  EXPECT_EQ(configured_limits::rollouts_within_limits({}, ledger),
            std::numeric_limits<std::uint64_t>::max());
}

// First the estimates derived from a default config, then the total number of rollouts a run may
// make, which is put together from the split allowances.
TEST(ConfiguredLimits, EstimatesAndRunLimits) {
  // The 300 reappears as the wall time of a proposer call. For a rollout that time is null here,
  // as the config gives no estimate of it.
  const auto estimates =
      configured_limits::GepaRuntimeEffectBudgetEstimates::from_config(GepaConfig{}, 300);
  // Unset estimates are written as null and not as 0, which would read as costing nothing. One
  // rollout counts as 1 against the rollout budget, the proposer's count is null.
  EXPECT_EQ(json::write_compact(estimates.to_json()),
            R"({"proposer":{"max_completion_tokens":null,"max_cost_usd":null,)"
            R"("max_prompt_tokens":null,"max_rollouts":null,"max_total_tokens":null,)"
            R"("max_wall_seconds":300},"rollout":{"max_completion_tokens":null,)"
            R"("max_cost_usd":null,"max_prompt_tokens":null,"max_rollouts":1,)"
            R"("max_total_tokens":null,"max_wall_seconds":null}})");

  struct Case {
    const char* name;
    std::optional<std::uint64_t> train;
    std::optional<std::uint64_t> heldout;
    std::uint64_t total;
    std::uint64_t expected;
  };
  // With neither split set, the total holds for the run. With one set, the other split falls back
  // to the total and the two are added: 256 + 100 = 356 and 256 + 10 = 266. With both set, the
  // total plays no part: 5 + 7 = 12. The last sum is beyond 64 bits and stays at the greatest
  // value.
  const Case kCases[] = {
      {"neither split", {}, {}, 256, 256},
      {"train limit", 100, {}, 256, 356},
      {"heldout limit", {}, 10, 256, 266},
      {"both", 5, 7, 256, 12},
      {"saturates", std::numeric_limits<std::uint64_t>::max(), 2, 1,
       std::numeric_limits<std::uint64_t>::max()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    GepaConfig config;
    config.max_total_rollouts = c.total;
    config.max_train_rollouts = c.train;
    config.max_heldout_rollouts = c.heldout;
    const auto record = limits::run_limits_for_run("run", "/runs/run",
                                                   configured_limits::gepa_budget_settings(config),
                                                   estimates.proposer, estimates.rollout);
    EXPECT_EQ(record.max_total_rollouts, c.expected);
    // The default cost limit of 0.0 must arrive as no limit. Passed on as a number it would be a
    // budget of nothing.
    EXPECT_EQ(record.max_cost_usd, std::nullopt);
  }
}

// ---- Minibatch draw ----

std::vector<Json> pool_rows() {
  // Ten rows in a fixed order. The draws are positions in this list, so adding or moving a row
  // changes the expected numbers below.
  std::vector<Json> rows;
  // Positions 0 to 8 alternate: even ones are easy, odd ones are hard. This lets a reader see from
  // a drawn position which group it came from.
  for (int i = 0; i < 9; ++i) {
    rows.push_back(Json{{"task_id", "t" + std::to_string(i)},
                        {"metadata", {{"difficulty", i % 2 == 0 ? "easy" : "hard"}}}});
  }
  // Position 9 has neither an id nor metadata. Samplers must cope with such a row, and stratified
  // drawing has to place it without a difficulty value.
  rows.push_back(Json{{"prompt", "a row without an id"}});
  return rows;
}

TEST(MinibatchDraw, EachSamplerOverASmallPool) {
  struct Case {
    const char* name;
    GepaBatchSamplerConfig sampler;
    std::uint64_t minibatch_size;
    std::uint64_t generation;
    // Positions in the pool and in the order drawn. The comparison is on the sequence, so the same
    // rows in another order fail.
    std::vector<std::size_t> expected;
  };
  // The shuffled draws are fixed numbers: a change to the hashing or the generator shows up here
  // and would change which rows a repeated run sees. Ordered drawing can be traced: generation 2
  // with 4 rows starts at 8 and wraps round to 8, 9, 0, 1, while a width of 2 starts at 4.
  // Stratified gives 9, then 4 (easy), 7 (hard) and 8 (easy again). A pool of 10 with a minibatch
  // of 10 or 12 is returned whole and in order.
  const Case kCases[] = {
      {"seeded shuffle", {"seeded_shuffle", {}, {}}, 4, 0, {7, 4, 8, 6}},
      {"seeded shuffle next generation", {"seeded_shuffle", {}, {}}, 4, 1, {6, 1, 8, 4}},
      {"epoch shuffled", {"epoch_shuffled", {}, {}}, 4, 0, {4, 2, 6, 0}},
      {"epoch shuffled moves its window", {"epoch_shuffled", {}, {}}, 4, 1, {1, 8, 6, 5}},
      {"ordered epoch", {"ordered_epoch", {}, {}}, 4, 2, {8, 9, 0, 1}},
      {"ordered epoch by width", {"Sequential-Epoch", 2, {}}, 4, 2, {4, 5, 6, 7}},
      {"stratified takes groups in turn", {"stratified", {}, {}}, 4, 0, {9, 4, 7, 8}},
      {"stratified by field alias", {" Stratified_By_Field ", {}, "  metadata.difficulty "}, 4, 1,
       {9, 2, 3, 8}},
      {"stratified single group is its own shuffle", {"stratified", {}, "no.such.field"}, 4, 0,
       {9, 7, 4, 3}},
      {"pool no larger than the minibatch", {"seeded_shuffle", {}, {}}, 10, 3,
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"whole pool for every rule", {"stratified", {}, {}}, 12, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  const std::vector<Json> rows = pool_rows();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The members not set here keep their defaults, so the fixed numbers of the shuffled rows
    // depend on those defaults as well.
    MinibatchDraw draw;
    draw.minibatch_size = c.minibatch_size;
    draw.generation = c.generation;
    EXPECT_EQ(draw_minibatch_positions(c.sampler, draw, rows), c.expected);
  }
}

// Follows ordered drawing over successive generations, with and without a width, and then at the
// far end of the number range.
TEST(MinibatchDraw, OrderedEpochWalksThePool) {
  // The rows are empty objects, since ordered drawing goes by position and does not need their
  // content. The round brackets matter: they ask for ten copies.
  const std::vector<Json> rows(10, Json::object());
  const GepaBatchSamplerConfig ordered{"ordered_epoch", {}, {}};
  // The width sets how far the start moves between generations, while the number of rows drawn
  // remains the minibatch size.
  const GepaBatchSamplerConfig wide{"ordered_epoch", 2, {}};
  // With 10 rows and 4 a draw the starts are 0, 4 and 8, and the third draw runs over the end into
  // rows 0 and 1.
  const std::vector<std::vector<std::size_t>> by_size = {{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9, 0, 1}};
  const std::vector<std::size_t> by_width_start = {0, 2, 4};
  for (std::uint64_t generation = 0; generation < 3; ++generation) {
    SCOPED_TRACE(generation);
    MinibatchDraw draw{4, 1, generation, 0};
    EXPECT_EQ(draw_minibatch_positions(ordered, draw, rows), by_size[generation]);
    // Just the first position is compared, as the width affects the start: 0, 2 and 4 for the
    // three generations, so successive draws of four overlap by two rows.
    EXPECT_EQ(draw_minibatch_positions(wide, draw, rows).front(), by_width_start[generation]);
  }
  // Steps saturate instead of wrapping round.
  MinibatchDraw far{4, std::numeric_limits<std::uint64_t>::max(),
                    std::numeric_limits<std::uint64_t>::max(), 5};
  // A step held at 2^64 - 1 leaves 5 when divided by the 10 rows, so the draw starts at row 5. An
  // implementation that let the products wrap would in general land on another row.
  const std::uint64_t start = std::numeric_limits<std::uint64_t>::max() % 10;
  EXPECT_EQ(draw_minibatch_positions(ordered, far, rows).front(), start);
}

}  // namespace
}  // namespace quarn_optimizer_platform::config
