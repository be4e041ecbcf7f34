/*
 * Keeps settings within their limits, hands out credentials without surrounding white space, and
 * copies the matching account of each public forge host into the single GitHub and GitLab token
 * settings. The token lookup by host reads those single settings, not the account list, so a
 * changed account reaches it only after the sync has run.
 */
#include "model/settings.hpp"

#include <algorithm>
#include <array>

#include "model/services.hpp"
#include "model/text.hpp"

namespace kestrin {
namespace {

void clamp(std::uint32_t& v, std::uint32_t lo, std::uint32_t hi) { v = std::clamp(v, lo, hi); }

template <std::size_t N>
bool one_of(const std::string& v, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), v) != words.end();
}

// Takes the first account of the forge whose host is exactly the public host.
void follow_account(const Settings& s, ForgeKind forge, const std::string& host, Secret& token,
                    std::optional<GhUser>& user, bool removed_here) {
  for (const Account& a : s.accounts) {
    if (a.forge == forge && a.host == host && account_host_matches_id(a)) {
      // Copied whatever its state, so an unknown account token makes the setting unknown too.
      token = a.token;
      user = GhUser{a.login, a.name, a.avatar_url};
      return;
    }
  }
  // With no matching account, only a removal on this host clears the setting; otherwise a token
  // entered without an account survives the sync.
  if (!removed_here) return;
  // An unknown token stays unknown: it may still sit in the secret store, and
  // only the user's own change may delete it there.
  if (!token.is_unknown()) token = Secret::absent();
  user.reset();
}

}  // namespace

void normalize_settings(Settings& s) {
  static constexpr std::array<std::string_view, 3> themes{"dark", "light", "system"};
  if (!one_of(s.ai_effort, kEffortKeys)) s.ai_effort = "low";
  if (trim_white_space(s.ai_model).empty()) s.ai_model = std::string(kDefaultAiModel);
  // Numbers out of range move to the nearest limit: an interval of 0 becomes 1, and 1000 becomes
  // 720.
  clamp(s.interval_hours, 1, 720);
  clamp(s.keep_versions, 1, 50);
  clamp(s.parallel_downloads, 1, 8);
  clamp(s.parallel_mirrors, 1, 4);
  clamp(s.shrink_guard_percent, 10, 100);
  clamp(s.rescue_days, 1, 3650);
  if (!one_of(s.theme, themes)) s.theme = "system";
}

// White space alone counts as no secret. The result is a view, not a copy, so use it before the
// secret changes.
std::optional<std::string_view> trimmed_secret(const Secret& secret) {
  auto v = secret.get();
  if (!v) return std::nullopt;
  const std::string_view t = trim_white_space(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<std::string_view> trimmed_github_token(const Settings& s) {
  return trimmed_secret(s.github_token);
}
std::optional<std::string_view> trimmed_gitlab_token(const Settings& s) {
  return trimmed_secret(s.gitlab_token);
}
std::optional<std::string_view> trimmed_ai_api_key(const Settings& s) { return trimmed_secret(s.ai_api_key); }

std::optional<std::string_view> token_for_host(const Settings& s, std::string_view host) {
  if (is_github_host(host)) return trimmed_github_token(s);
  if (ascii_iequals(host, services().gitlab_host)) return trimmed_gitlab_token(s);
  // Any other host gets no token, so the public hosts' tokens are not offered to it.
  return std::nullopt;
}

void sync_account_settings(Settings& s, std::optional<std::string_view> removed_from) {
  const std::string& github = services().github_host;
  const std::string& gitlab = services().gitlab_host;
  // An empty removed_from equals neither host, so a sync without a removal clears nothing.
  follow_account(s, ForgeKind::github, github, s.github_token, s.github_user, removed_from == github);
  follow_account(s, ForgeKind::gitlab, gitlab, s.gitlab_token, s.gitlab_user, removed_from == gitlab);
}

}  // namespace kestrin
