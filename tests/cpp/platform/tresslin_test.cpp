/*
 * Follows a run manifest from recognition to the finished read model. The shape check decides
 * whether a JSON value is a manifest at all, addresses are turned into one text form, and the
 * trace tree is flattened into rows with a depth. The read model brings these together with sorted
 * rows, counts and a manifest hash. Failures come back as configuration errors whose exact text is
 * compared.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tresslin.hpp"
#include "support/outcome.hpp"

namespace {

namespace tr = quarn_optimizer_platform::tresslin;
using quarn_optimizer_platform::Json;
using quarn_test::outcome;

// Holds each member the shape check is tested on, so a test can spoil one and know which caused
// the refusal. The two events return as events=2 in the read model's counts.
Json manifest_with(Json trace) {
  return Json{{"trace", std::move(trace)}, {"events", Json::array({1, 2})}, {"run_id", "r"},
              {"workflow_name", "annotate"}, {"stop_reason", "done"}};
}

TEST(TresslinManifest, ShapeTest) {
  const Json good = manifest_with(Json::object());
  struct Case {
    const char* name;
    Json value;
    bool shaped;
  };
  // Works on a copy, so a case never sees another's change.
  const auto with = [&good](const char* key, Json value) {
    Json changed = good;
    changed[key] = std::move(value);
    return changed;
  };
  const auto without = [&good](const char* key) {
    Json changed = good;
    changed.erase(key);
    return changed;
  };
  // Blank text counts as missing. A stop reason or a spec hash is enough by itself: a blank stop
  // reason without a hash is refused, and a hash without a stop reason passes.
  const Case kCases[] = {
      {"good", good, true},
      {"array", Json::array(), false},
      {"trace array", with("trace", Json::array()), false},
      {"events object", with("events", Json::object()), false},
      {"blank run id", with("run_id", "  "), false},
      {"no workflow name", without("workflow_name"), false},
      {"blank stop reason, no hash", with("stop_reason", "  "), false},
      {"spec hash instead", [&] { Json m = without("stop_reason"); m["spec_hash"] = "h"; return m; }(), true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tr::looks_like_tresslin_manifest(c.value), c.shaped);
  }
}

TEST(TresslinManifest, Addresses) {
  struct Case {
    Json addr;
    std::optional<std::string> text;
  };
  const Case kCases[] = {
      {Json("  r:a@1.0 "), "r:a@1.0"},
      {Json{{"run_id", "r"}, {"node_path", Json::array({"a", 1, "b"})}, {"iteration", 3}, {"local_seq", -1}}, "r:a/b@3.0"},
      {Json{{"node_path", 7}}, ":7@0.0"},
      {Json{{"iteration", 2.5}}, ":@0.0"},
      {Json::object(), ":@0.0"},
      {Json(5), std::nullopt},
      {Json(""), std::nullopt},
      {Json(nullptr), std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.addr.dump());
    EXPECT_EQ(tr::addr_value_as_string(c.addr), c.text);
  }
}

TEST(TresslinManifest, TraceWalkAndItsFailures) {
  // Four nodes on three levels. The last has children that are not an array and a null score, to
  // show that both are read as absent and not refused.
  const Json tree{{"addr", "r:root@0.0"},
                  {"label", " root "},
                  {"children", Json::array({Json{{"addr", "r:a@0.0"}, {"label", "a"},
                                                 {"children", Json::array({Json{{"addr", "r:a/x@0.0"}, {"label", "x"}}})}},
                                            Json{{"addr", "r:b@0.0"}, {"label", "b"}, {"children", "none"}, {"score", nullptr}}})}};
  std::vector<tr::TraceRow> rows;
  ASSERT_OK(tr::collect_trace_rows(tree, 0, rows));
  // Parents come before their children and a subtree ends before the next sibling starts: root, a,
  // x, b. The size is asserted first because the lines below index into the rows.
  ASSERT_EQ(rows.size(), 4u);
  // The label keeps its blanks; trimming only decides whether it counts as blank.
  EXPECT_EQ(rows[0].row["label"], " root ");
  EXPECT_EQ(rows[1].row["depth"], 1);
  EXPECT_EQ(rows[2].row["depth"], 2);
  EXPECT_EQ(rows[3].row["is_leaf"], true);
  EXPECT_FALSE(rows[3].has_score);
  EXPECT_EQ(rows[3].row["artifacts"], Json::array());

  struct Case {
    const char* name;
    Json node;
    const char* expected;
  };
  // The order of the checks shows in the texts: object first, then addr, then label, so a node
  // with a bad addr and no label reports the addr. A bad child fails the whole walk with the same
  // text as a bad root, even after a good sibling.
  const Case kCases[] = {
      {"not an object", Json(3), "configuration error: tresslin trace node must be a JSON object"},
      {"no addr", Json{{"label", "l"}}, "configuration error: tresslin trace node missing field addr"},
      {"bad addr before missing label", Json{{"addr", 5}},
       "configuration error: tresslin trace node field addr must be a non-empty string or Addr object"},
      {"blank label", Json{{"addr", "a"}, {"label", " "}}, "configuration error: tresslin trace node missing string field label"},
      {"bad child", Json{{"addr", "a"}, {"label", "l"}, {"children", Json::array({Json{{"addr", "b"}, {"label", "m"}}, 4})}},
       "configuration error: tresslin trace node must be a JSON object"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<tr::TraceRow> ignored;
    EXPECT_EQ(outcome(tr::collect_trace_rows(c.node, 0, ignored)), c.expected);
  }
}

TEST(TresslinReadModel, SectionsAndCounts) {
  // The addresses are chosen so that sorted order differs from tree order, and a score of 0 stands
  // beside missing scores.
  Json manifest = manifest_with(Json{
      {"addr", "r:a@2.0"},
      {"label", "root"},
      {"score", 0.5},
      {"artifacts", Json::array({"x.json", "y.json"})},
      {"children", Json::array({Json{{"addr", "r:a@10.0"}, {"label", "leaf"}, {"score", 0}},
                                Json{{"addr", "r:b@0.0"}, {"label", "mid"},
                                     {"children", Json::array({Json{{"addr", "r:c@0.0"}, {"label", "deep"}}})}}})}});
  manifest["budgets"] = Json{{"usd", 1}};
  ASSERT_OK_AND_ASSIGN(Json model, tr::tresslin_workspace_read_model(manifest));
  EXPECT_EQ(model["schema_version"], "quarn_radizarari.tresslin_workspace_read_model.v1");
  std::vector<std::string> order;
  for (const Json& row : model["trace_rows"]["rows"]) order.push_back(row["addr"]);
  EXPECT_EQ(order, (std::vector<std::string>{"r:a@10.0", "r:a@2.0", "r:b@0.0", "r:c@0.0"}));
  EXPECT_EQ(model["optimizer_triples"]["triple_count"], 3);  // the unscored interior node is left out
  // Six matches the four trace rows plus the root's two artifacts.
  EXPECT_EQ(model["evidence_refs"]["ref_count"], 6);
  const Json& counts = model["summary"]["counts"];
  // The score of 0 counts as a score, which makes two scored nodes. The unscored leaf r:c still
  // gets a triple, which makes three of those.
  EXPECT_EQ(counts, (Json{{"events", 2}, {"evidence_refs", 6}, {"optimizer_triples", 3}, {"recorded", 0},
                          {"scored_nodes", 2}, {"trace_rows", 4}}));
  // Missing texts such as spec_hash and status appear as empty strings, while the missing goals
  // below are null.
  EXPECT_EQ(model["summary"]["identity"], (Json{{"run_id", "r"}, {"spec_hash", ""}, {"workflow_name", "annotate"}}));
  EXPECT_EQ(model["summary"]["typed_outcome"], (Json{{"status", ""}, {"stop_reason", "done"}}));
  EXPECT_EQ(model["summary"]["budgets"], (Json{{"usd", 1}}));
  EXPECT_TRUE(model["summary"]["goals"].is_null());

  // A member that has no place in the sections checked above must still change the hash.
  Json changed = manifest;
  changed["extra"] = 1;
  ASSERT_OK_AND_ASSIGN(Json other, tr::tresslin_workspace_read_model(changed));
  EXPECT_NE(other["summary"]["manifest_hash"], model["summary"]["manifest_hash"]);

  EXPECT_EQ(outcome(tr::tresslin_workspace_read_model(Json::array())),
            "configuration error: tresslin manifest adapter received a value that does not match the RunManifest shape");
}

}  // namespace
