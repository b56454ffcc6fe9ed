#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/record.hpp"
#include "platform/base/system.hpp"

namespace quarn_optimizer_platform::disk_budget {

// The `disk_budget` table of the run configuration.
struct DiskBudgetConfig {
  bool enabled = true;
  double soft_limit_gb = 5.0;
  double hard_limit_gb = 10.0;
  // Used as written: relative paths are taken against the working directory.
  std::optional<std::string> path;

  // Checks the limits only while enabled.
  Status validate() const;

  // Every key optional; unknown and repeated keys are refused.
  static const record::RecordSpec<DiskBudgetConfig>& spec();
  friend bool operator==(const DiskBudgetConfig&, const DiskBudgetConfig&) = default;
};

Json to_json(const DiskBudgetConfig& config);
Result<DiskBudgetConfig> read_disk_budget_config(const Json& value);

// GiB (2^30 bytes) to bytes: negative and NaN count as 0, the product is
// truncated and saturates at the largest 64-bit value.
std::uint64_t gib_to_bytes(double gib);

enum class DiskBudgetStatusKind { BelowSoft, SoftExceeded, HardExceeded };

struct DiskBudgetStatus {
  DiskBudgetStatusKind kind = DiskBudgetStatusKind::BelowSoft;
  std::uint64_t used_bytes = 0;
  // The soft limit, or the hard limit for HardExceeded.
  std::uint64_t limit_bytes = 0;

  friend bool operator==(const DiskBudgetStatus&, const DiskBudgetStatus&) = default;
};

// Total apparent size of the regular files below `root`, walked through the
// file door's status, list and entry_status. Symbolic links are
// neither followed nor counted; a root that cannot be examined measures 0.
// With `skipped`, the entry of that name right below `root` is left out (a
// caller that measured it already).
Result<std::uint64_t> directory_size_bytes(
    const std::filesystem::path& root,
    const files::FileSystem& file_system = files::real_file_system(),
    std::string_view skipped = {});

// A shared size guard over one directory. Copies share one cached
// measurement, refreshed by a walk at most every 10 seconds; in between, the
// bytes that writers note are added to it.
class DiskBudget {
 public:
  // The root is the configured `path` when set, else `default_root`. Touches
  // no file. The clock and the file system must outlive every copy.
  static Result<DiskBudget> create(DiskBudgetConfig config, std::filesystem::path default_root,
                                   const system::Clock& clock = system::real_clock(),
                                   const files::FileSystem& file_system = files::real_file_system());

  const std::filesystem::path& root() const;
  const DiskBudgetConfig& config() const;
  bool enabled() const { return config().enabled; }

  // Measures whether or not the budget is enabled.
  Result<DiskBudgetStatus> evaluate() const;
  void note_appended_bytes(std::uint64_t bytes) const;
  // Fails with the disk-budget error naming the limit "soft" at or above the
  // soft limit; a disabled budget passes without measuring.
  Status require_below_soft() const;

 private:
  struct Inner;
  explicit DiskBudget(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<Inner> inner_;
};

}  // namespace quarn_optimizer_platform::disk_budget
