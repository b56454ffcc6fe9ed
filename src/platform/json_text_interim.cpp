// Interim text source: parses the whole text first and then reads the value,
// so errors carry no reading position. Replaced by the streaming reader.
#include "platform/record.hpp"

namespace quarn_optimizer_platform::record {
namespace {

// Parses a JSON text once, in the constructor, and serves later reads from a source built over the
// parsed value. A constructor cannot return a Result, so a parse failure is kept as text in
// parse_error_ and handed back by the read methods. They check parsed() first and then forward
// their arguments unchanged to inner_.
class ParsedTextSource final : public DocumentSource {
 public:
  explicit ParsedTextSource(std::string_view text) {
    try {
      // A throw here leaves value_ at its default, JSON null. Without the parsed() checks,
      // take_null() could take a broken text for a real null.
      value_ = Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
      parse_error_ = e.what();
    }
    inner_ = json_value_source(value_);
  }
  Result<bool> read_bool(std::string_view e) override {
    QUARN_CHECK(parsed());
    return inner_->read_bool(e);
  }
  Result<std::uint64_t> read_unsigned(std::string_view e, std::uint64_t max) override {
    QUARN_CHECK(parsed());
    return inner_->read_unsigned(e, max);
  }
  Result<std::int64_t> read_signed(std::string_view e, std::int64_t min,
                                   std::int64_t max) override {
    QUARN_CHECK(parsed());
    return inner_->read_signed(e, min, max);
  }
  Result<double> read_float(std::string_view e) override {
    QUARN_CHECK(parsed());
    return inner_->read_float(e);
  }
  Result<std::string> read_string(std::string_view e) override {
    QUARN_CHECK(parsed());
    return inner_->read_string(e);
  }
  Result<Json> read_json() override {
    QUARN_CHECK(parsed());
    return inner_->read_json();
  }
  Result<bool> take_null() override {
    QUARN_CHECK(parsed());
    return inner_->take_null();
  }
  // Leaves inner_ where it is, yet still reports a text that failed to parse, so skipping a value
  // cannot hide a syntax error.
  Status skip() override { return parsed(); }
  Result<std::unique_ptr<MapAccess>> read_map(std::string_view e) override {
    QUARN_CHECK(parsed());
    return inner_->read_map(e);
  }
  Result<std::unique_ptr<SeqAccess>> read_seq(std::string_view e) override {
    QUARN_CHECK(parsed());
    return inner_->read_seq(e);
  }
  Result<RecordAccess> read_record(std::string_view name, std::string_view keys) override {
    QUARN_CHECK(parsed());
    return inner_->read_record(name, keys);
  }
  Result<std::string> read_variant(std::string_view name) override {
    QUARN_CHECK(parsed());
    return inner_->read_variant(name);
  }
  OptimizerError error_here(std::string message) override {
    return OptimizerError::json(std::move(message));
  }
  // Json::parse already rejects characters after the value, as in `1 2`, so there is no leftover
  // input to look for.
  Status finish() override { return {}; }

 private:
  Status parsed() const {
    if (parse_error_.empty()) return {};
    return OptimizerError::json(parse_error_);
  }
  Json value_;
  std::string parse_error_;
  // Declared after value_, so it is destroyed before the value it was built from.
  std::unique_ptr<DocumentSource> inner_;
};

}  // namespace

std::unique_ptr<DocumentSource> json_text_source(std::string_view text) {
  return std::make_unique<ParsedTextSource>(text);
}

}  // namespace quarn_optimizer_platform::record
