#pragma once

// A rollout request lent to the request cache as its cache request, without
// the copy `rollout_cache_request` makes.

#include <optional>
#include <utility>

#include "platform/base/json.hpp"

namespace quarn_gepa::runtime {

// For the guard's life the request's top-level "submission_mode" is taken
// out, so that the request reads as `rollout_cache_request` of it; the member
// goes back when the guard ends, and the request is as it was (objects keep
// their members in key order, so it returns to its place).
class LentCacheRequest {
 public:
  using Json = quarn_optimizer_platform::Json;

  explicit LentCacheRequest(Json& request) : request_(request) {
    if (!request_.is_object()) return;
    auto& members = request_.get_ref<Json::object_t&>();
    auto found = members.find("submission_mode");
    if (found == members.end()) return;
    submission_mode_ = std::move(found->second);
    members.erase(found);
  }
  ~LentCacheRequest() {
    if (submission_mode_) {
      request_.get_ref<Json::object_t&>().emplace("submission_mode",
                                                  std::move(*submission_mode_));
    }
  }
  LentCacheRequest(const LentCacheRequest&) = delete;
  LentCacheRequest& operator=(const LentCacheRequest&) = delete;

  const Json& value() const { return request_; }

 private:
  Json& request_;
  std::optional<Json> submission_mode_;
};

}  // namespace quarn_gepa::runtime
