#pragma once
// One value behind its own mutex. The lock is held only while the given
// function runs, and what it returns leaves by value, so no reference into the
// guarded value outlives the lock.
#include <mutex>
#include <type_traits>
#include <utility>

namespace kestrin {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  template <class F>
  auto with(F&& f) -> std::decay_t<std::invoke_result_t<F, T&>> {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  auto with(F&& f) const -> std::decay_t<std::invoke_result_t<F, const T&>> {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(value_);
  }
  T copy() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

}  // namespace kestrin
