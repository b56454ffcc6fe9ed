#include "platform/base/interrupt.hpp"

#include <utility>

namespace quarn_optimizer_platform::interrupt {

// The ender runs under the mutex: `clear_ender` then returns only once an
// ender in progress is done, and the turn that owns the child it kills may
// go on to free it.
bool StepInterrupt::interrupt(std::string_view reason) { return ask(reason).first; }

StepInterrupt::Asked StepInterrupt::ask(std::string_view reason) {
  std::lock_guard lock(mutex_);
  if (reason_) return {};
  reason_ = std::string(reason);
  if (!ender_) return {true, false};
  ender_();
  return {true, true};
}

bool StepInterrupt::interrupted() const {
  std::lock_guard lock(mutex_);
  return reason_.has_value();
}

std::optional<std::string> StepInterrupt::reason() const {
  std::lock_guard lock(mutex_);
  return reason_;
}

void StepInterrupt::set_ender(std::function<void()> ender) {
  std::lock_guard lock(mutex_);
  ender_ = std::move(ender);
  if (reason_ && ender_) ender_();
}

void StepInterrupt::clear_ender() {
  std::lock_guard lock(mutex_);
  ender_ = nullptr;
}

}  // namespace quarn_optimizer_platform::interrupt
