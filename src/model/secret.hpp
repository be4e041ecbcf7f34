#pragma once
// A secret in memory is known present, known absent, or unknown: the secret
// store could not be read, so nothing is known. Unknown is used like absent,
// but a save must neither delete nor overwrite the stored value, and only the
// user's explicit change makes a secret absent.
#include <optional>
#include <string>
#include <string_view>

namespace kestrin {

// What the page is shown in place of a secret that is set. A command that
// takes a secret back from the page reads exactly this text as "keep the
// stored value", so the page never needs, and never gets, the secret itself.
inline constexpr std::string_view kSecretMask = "********";

class Secret {
 public:
  enum class State { absent, present, unknown };

  Secret() = default;
  static Secret of(std::string value) { return Secret(State::present, std::move(value)); }
  static Secret absent() { return Secret(); }
  static Secret unknown() { return Secret(State::unknown, {}); }

  State state() const { return state_; }
  bool is_present() const { return state_ == State::present; }
  bool is_absent() const { return state_ == State::absent; }
  bool is_unknown() const { return state_ == State::unknown; }

  // The value for use; unknown counts as absent here.
  std::optional<std::string_view> get() const {
    if (state_ != State::present) return std::nullopt;
    return std::string_view(value_);
  }

  bool operator==(const Secret&) const = default;

 private:
  Secret(State s, std::string v) : state_(s), value_(std::move(v)) {}
  State state_ = State::absent;
  std::string value_;
};

}  // namespace kestrin
