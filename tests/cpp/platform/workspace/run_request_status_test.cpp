/*
 * Checks that the run request statuses read the same in each form they take: enum value, stored
 * text and SQL set. One table drives the enum and text functions through the same expectations,
 * near-miss texts show that parsing is exact, and the SQL fragments are pinned down to their
 * quoting and order.
 */
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/workspace/run_request_status.hpp"

namespace {

namespace workspace = quarn_optimizer_platform::workspace;
using workspace::RunRequestStatus;

// Each status with its stored text and the sets it belongs to.
struct StatusCase {
  RunRequestStatus status;
  std::string_view text;
  bool active;
  bool terminal;
};

constexpr StatusCase kCases[] = {
    {RunRequestStatus::Queued, "queued", false, false},
    {RunRequestStatus::Leased, "leased", true, false},
    {RunRequestStatus::Running, "running", true, false},
    {RunRequestStatus::Paused, "paused", false, false},
    {RunRequestStatus::Completed, "completed", false, true},
    {RunRequestStatus::Failed, "failed", false, true},
    {RunRequestStatus::Cancelled, "cancelled", false, true},
};

TEST(RunRequestStatus, TextRoundTripsAndSetsHoldTheirMembers) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(workspace::as_str(c.status), c.text);
    EXPECT_EQ(workspace::run_request_status_from_text(c.text), c.status);
    EXPECT_EQ(workspace::is_active(c.status), c.active);
    EXPECT_EQ(workspace::is_terminal(c.status), c.terminal);
    EXPECT_EQ(workspace::is_active_status(c.text), c.active);
    EXPECT_EQ(workspace::is_terminal_status(c.text), c.terminal);
  }
  // Ties the table to the codec: a status added there without a row in the table makes the sizes
  // differ and fails here.
  EXPECT_EQ(workspace::run_request_status_codec().member_names().size(), std::size(kCases));
}

TEST(RunRequestStatus, TextThatIsNoStatusIsInNoSet) {
  // Matching is exact, so a capital letter, another spelling or a trailing space gives no status,
  // and the set tests answer false for such text instead of failing.
  for (const std::string_view text : {"", "Leased", "canceled", "succeeded", "running "}) {
    SCOPED_TRACE(std::string(text));
    EXPECT_FALSE(workspace::run_request_status_from_text(text).has_value());
    EXPECT_FALSE(workspace::is_active_status(text));
    EXPECT_FALSE(workspace::is_terminal_status(text));
  }
}

TEST(RunRequestStatus, SqlSetsKeepTheStoredTexts) {
  EXPECT_EQ(workspace::active_status_set_sql(), "('leased', 'running')");
  EXPECT_EQ(workspace::terminal_status_set_sql(), "('completed', 'failed', 'cancelled')");
}

}  // namespace
