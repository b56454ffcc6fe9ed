#include "gepa/service/read_models.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

namespace quarn_gepa::service {
namespace {

// A page is one HTTP body: the cap keeps a client from asking for a whole
// run's candidates (each with its seed rows) in one answer.
constexpr std::uint64_t kDefaultPageLimit = 50;
constexpr std::uint64_t kMaxPageLimit = 200;

std::optional<std::uint64_t> query_number(const QueryMap& query, const char* name) {
  const auto found = query.find(name);
  if (found == query.end()) return std::nullopt;
  return parse_unsigned_decimal(found->second);
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

PageRequest page_request(const QueryMap& query) {
  PageRequest page;
  page.limit = std::clamp<std::uint64_t>(
      query_number(query, "limit").value_or(kDefaultPageLimit), 1, kMaxPageLimit);
  page.offset = query_number(query, "cursor").value_or(0);
  return page;
}

Json page_from_read(std::vector<Json> items, const PageRequest& page) {
  Json next_cursor = nullptr;
  if (items.size() > page.limit) {
    items.resize(page.limit);
    // Items were read, so the offset is a position of the list and the sum
    // cannot wrap.
    next_cursor = std::to_string(page.offset + page.limit);
  }
  Json document = Json::object();
  document["items"] = Json(std::move(items));
  document["next_cursor"] = std::move(next_cursor);
  return document;
}

PageWindow page_window(std::uint64_t count, const QueryMap& query) {
  const PageRequest page = page_request(query);
  const std::uint64_t limit = page.limit;
  const std::uint64_t cursor = page.offset;
  PageWindow window;
  window.next_cursor = nullptr;
  if (cursor < count) {
    // The limit is at most 200, so the sum cannot wrap.
    window.begin = cursor;
    window.end = std::min(cursor + limit, count);
    if (cursor + limit < count) window.next_cursor = std::to_string(cursor + limit);
  }
  return window;
}

Json paginate(std::vector<Json> items, const QueryMap& query) {
  const PageWindow window = page_window(items.size(), query);
  Json page_items = Json::array();
  for (std::uint64_t index = window.begin; index < window.end; ++index) {
    page_items.push_back(std::move(items[index]));
  }
  Json page = Json::object();
  page["items"] = std::move(page_items);
  page["next_cursor"] = window.next_cursor;
  return page;
}

}  // namespace quarn_gepa::service
