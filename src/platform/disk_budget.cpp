/*
 * Measures how many bytes a directory tree holds and judges that total against a soft and a hard
 * limit. DiskBudget::create validates the configuration and fixes the root; evaluate answers from
 * a cached total while it is fresh and otherwise walks the tree with directory_size_bytes. Between
 * walks note_appended_bytes raises the cached total, and require_below_soft turns the verdict into
 * an error. Copies of a budget share one Inner, whose mutex guards the total and the time it was
 * measured.
 */
#include "platform/disk_budget.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "platform/base/numbers.hpp"

namespace quarn_optimizer_platform::disk_budget {
namespace fs = std::filesystem;
using files::path_text;

namespace {

constexpr std::uint64_t kMaxBytes = std::numeric_limits<std::uint64_t>::max();
constexpr auto kFreshFor = std::chrono::seconds(10);

// Shortest text that reads back to the same value, in plain decimal notation
// with no fraction for whole values ("0", "-1", "2.5", "100000000000000000000").
std::string display_number(double value) {
  // NaN and the infinities are answered first because their text has no exponent part, which the
  // splitting below relies on.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[64];
  const auto end =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  std::string out;
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  // Scientific text has the form d.ddde±xx, so 2.5 arrives as "2.5e+00" and is split into the
  // digits "25" and the exponent 0.
  const std::size_t e_pos = text.find('e');
  std::string digits;
  for (const char c : text.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exponent_text = text.substr(e_pos + 1);
  // std::from_chars accepts a leading minus but no plus, so the plus is dropped to keep positive
  // exponents readable.
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  // For 0.05 the text is "5e-02": one zero goes between "0." and the digit.
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return out;
  }
  const std::size_t integral = static_cast<std::size_t>(exponent) + 1;
  // For 1e20 there is one digit but 21 integral places, so 20 zeros follow it. For 2.5 there is
  // one integral place, and the point goes after the first digit.
  if (digits.size() <= integral) {
    out += digits;
    out.append(integral - digits.size(), '0');
  } else {
    out += digits.substr(0, integral);
    out.push_back('.');
    out += digits.substr(integral);
  }
  return out;
}

using numbers::saturating_add;

}  // namespace

// ---- Configuration ----

Status DiskBudgetConfig::validate() const {
  if (!enabled) return ok_status();
  // Written as a negated comparison so that NaN, for which every ordering comparison is false, is
  // refused too.
  if (!(soft_limit_gb > 0.0)) {
    return OptimizerError::config(fmt::format("disk_budget.soft_limit_gb must be > 0, got {}",
                                              display_number(soft_limit_gb)));
  }
  if (!(hard_limit_gb > 0.0)) {
    return OptimizerError::config(fmt::format("disk_budget.hard_limit_gb must be > 0, got {}",
                                              display_number(hard_limit_gb)));
  }
  if (soft_limit_gb > hard_limit_gb) {
    return OptimizerError::config(
        fmt::format("disk_budget.hard_limit_gb ({}) must be >= soft_limit_gb ({})",
                    display_number(hard_limit_gb), display_number(soft_limit_gb)));
  }
  return ok_status();
}

const record::RecordSpec<DiskBudgetConfig>& DiskBudgetConfig::spec() {
  // The defaults come from the struct's own member initialisers, so changing one there changes
  // what an absent key reads as.
  static const DiskBudgetConfig defaults;
  static const record::RecordSpec<DiskBudgetConfig> spec{
      "DiskBudgetConfig",
      record::UnknownFields::Refuse,
      {
          record::defaulted("enabled", &DiskBudgetConfig::enabled, defaults.enabled),
          record::defaulted("soft_limit_gb", &DiskBudgetConfig::soft_limit_gb,
                            defaults.soft_limit_gb),
          record::defaulted("hard_limit_gb", &DiskBudgetConfig::hard_limit_gb,
                            defaults.hard_limit_gb),
          record::field("path", &DiskBudgetConfig::path,
                        record::OptionalCodec<std::string, record::PathCodec>{}),
      }};
  return spec;
}

Json to_json(const DiskBudgetConfig& config) { return record::write_record(config); }

Result<DiskBudgetConfig> read_disk_budget_config(const Json& value) {
  return record::read_json_value<DiskBudgetConfig>(value);
}

std::uint64_t gib_to_bytes(double gib) {
  constexpr double kBytesPerGib = 1073741824.0;
  // Converting a negative or NaN double to an unsigned integer is undefined, so both leave here;
  // the saturation below does the same for products too large for 64 bits.
  if (!(gib > 0.0)) return 0;
  const double bytes = gib * kBytesPerGib;
  // 2^64 is exactly representable; anything at or above it saturates.
  if (bytes >= 18446744073709551616.0) return kMaxBytes;
  return static_cast<std::uint64_t>(bytes);
}

// ---- Walk ----

Result<std::uint64_t> directory_size_bytes(const fs::path& root,
                                           const files::FileSystem& file_system,
                                           std::string_view skipped) {
  // A root that fails this look-up counts as empty, whereas a failure while listing or examining
  // entries further down ends the walk with that error.
  if (!file_system.status(root)) return std::uint64_t{0};
  std::uint64_t total = 0;
  // An explicit stack keeps deep trees off the call stack.
  std::vector<fs::path> pending{root};
  while (!pending.empty()) {
    const fs::path directory = std::move(pending.back());
    pending.pop_back();
    QUARN_TRY(const auto entries, file_system.list(directory));
    if (!entries) continue;
    for (const fs::path& entry : *entries) {
      // The name is compared just for entries directly below the root; an entry of the same name
      // deeper in the tree is still counted.
      if (!skipped.empty() && directory == root && entry.filename() == skipped) continue;
      QUARN_TRY(const auto info, file_system.entry_status(entry));
      switch (info.type) {
        case files::EntryType::Directory:
          pending.push_back(entry);
          break;
        case files::EntryType::RegularFile:
          total = saturating_add(total, info.size);
          break;
        // An entry that vanished between the listing and this look-up adds nothing and does not
        // stop the walk.
        case files::EntryType::Missing:
        case files::EntryType::Symlink:
        case files::EntryType::Other:
          break;
      }
    }
  }
  return total;
}

// ---- Guard ----

struct DiskBudget::Inner {
  // create fills the four members before the mutex and nothing here changes them afterwards, so
  // they are read without the lock. The total and its time need it.
  fs::path root;
  DiskBudgetConfig config;
  const system::Clock* clock;
  const files::FileSystem* file_system;

  std::mutex mutex;
  std::uint64_t bytes = 0;
  // Empty until the first walk, which makes the first evaluate measure the tree.
  std::optional<std::chrono::steady_clock::time_point> measured_at;
};

Result<DiskBudget> DiskBudget::create(DiskBudgetConfig config, fs::path default_root,
                                      const system::Clock& clock,
                                      const files::FileSystem& file_system) {
  QUARN_CHECK(config.validate());
  auto inner = std::make_shared<Inner>();
  // The path is read from the configuration before the next line moves the configuration away.
  inner->root = config.path ? fs::path(*config.path) : std::move(default_root);
  inner->config = std::move(config);
  inner->clock = &clock;
  inner->file_system = &file_system;
  return DiskBudget(std::move(inner));
}

const fs::path& DiskBudget::root() const { return inner_->root; }

const DiskBudgetConfig& DiskBudget::config() const { return inner_->config; }

Result<DiskBudgetStatus> DiskBudget::evaluate() const {
  std::optional<std::uint64_t> used;
  {
    std::lock_guard lock(inner_->mutex);
    // A total exactly ten seconds old is already stale and is measured again.
    if (inner_->measured_at && inner_->clock->steady_now() - *inner_->measured_at < kFreshFor) {
      used = inner_->bytes;
    }
  }
  if (!used) {
    // Walked without the lock, so writers can keep noting bytes meanwhile;
    // the walk's total replaces them.
    QUARN_TRY(const std::uint64_t walked, directory_size_bytes(inner_->root, *inner_->file_system));
    std::lock_guard lock(inner_->mutex);
    inner_->measured_at = inner_->clock->steady_now();
    inner_->bytes = walked;
    used = walked;
  }
  const std::uint64_t soft = gib_to_bytes(inner_->config.soft_limit_gb);
  const std::uint64_t hard = gib_to_bytes(inner_->config.hard_limit_gb);
  // The hard limit is tested first because a total past it is usually past the soft one too. With
  // the default limits, 6 GiB used gives SoftExceeded with a limit of 5368709120 bytes, and
  // reaching a limit exactly counts as exceeding it.
  if (*used >= hard) return DiskBudgetStatus{DiskBudgetStatusKind::HardExceeded, *used, hard};
  if (*used >= soft) return DiskBudgetStatus{DiskBudgetStatusKind::SoftExceeded, *used, soft};
  return DiskBudgetStatus{DiskBudgetStatusKind::BelowSoft, *used, soft};
}

void DiskBudget::note_appended_bytes(std::uint64_t bytes) const {
  if (!inner_->config.enabled) return;
  std::lock_guard lock(inner_->mutex);
  // The measuring time is left alone, so noting bytes does not prolong the life of the cached
  // total. Saturating keeps a huge sum from wrapping round to a small one that would pass the
  // limits.
  inner_->bytes = saturating_add(inner_->bytes, bytes);
}

Status DiskBudget::require_below_soft() const {
  if (!inner_->config.enabled) return ok_status();
  // A failed measurement is returned to the caller as an error, not taken as room left.
  QUARN_TRY(const DiskBudgetStatus status, evaluate());
  if (status.kind == DiskBudgetStatusKind::BelowSoft) return ok_status();
  // The limit named is the one whose bytes are given: a root past its hard
  // limit is refused for that one, not said to be past its soft one.
  const bool hard = status.kind == DiskBudgetStatusKind::HardExceeded;
  return OptimizerError::disk_budget_exceeded(path_text(inner_->root), status.used_bytes,
                                              status.limit_bytes, hard ? "hard" : "soft");
}

}  // namespace quarn_optimizer_platform::disk_budget
