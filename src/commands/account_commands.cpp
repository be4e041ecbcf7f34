#include "commands/account_commands.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdint>

#include "commands/connect_account.hpp"
#include "commands/snapshot.hpp"
#include "engine/account_changes.hpp"
#include "engine/list_job.hpp"
#include "forge/engine_error.hpp"
#include "forge/forge_accounts.hpp"
#include "forge/repo_listings.hpp"
#include "forge/repo_path.hpp"
#include "model/child_process.hpp"
#include "model/services.hpp"
#include "model/settings.hpp"
#include "model/text.hpp"

namespace kestrin {

namespace {

std::atomic<std::int64_t> gh_time_limit_ms{std::chrono::milliseconds(kGhTimeLimit).count()};

CommandResult snapshot_answer(EngineState& state) { return write_snapshot(get_snapshot(state)); }

// The host of a listing: null means the public GitHub host; anything else is used as sent, once it is
// known to name nothing but a server.
Result<std::string> listing_host(const CommandArgs& args) {
  auto host = args.text_or_null("host");
  if (!host) return fail(host.error());
  std::string value = host->value_or(services().github_host);
  if (!is_valid_server_address(value)) return fail(invalid_server_name_text(value));
  return value;
}

// The listing as the page reads it: an array in the forge's order, every key of an entry always there.
std::string write_owner_repo(const std::vector<OwnerRepo>& repos) {
  return write_json_compact(repos).value();
}

CommandResult owner_repo_answer(const Result<std::vector<OwnerRepo>, EngineError>& listed) {
  if (!listed) return fail(engine_error_text(listed.error()));
  return write_owner_repo(*listed);
}

// The steps after a connect from the page; the GitHub command line's import has no follow-up task.
enum class AfterConnect { retry, flags_and_retry, flags_only };

CommandResult connect_and_answer(CommandContext& c, ForgeKind forge, std::string_view host,
                                 std::string_view token, AfterConnect after) {
  EngineState& state = c.engine();
  auto connected = connect_account(state, forge, host, token);
  if (!connected) return fail(connected.error());
  if (after != AfterConnect::retry) {
    refresh_external_flags(state);
    (void)save_config(state);
  }
  if (after != AfterConnect::flags_only) connect_refresh_task(state);
  return snapshot_answer(state);
}

CommandResult connect_public(CommandContext& c, ForgeKind forge) {
  auto token = c.args.text("token");
  if (!token) return fail(token.error());
  const std::string& host = forge == ForgeKind::github ? services().github_host : services().gitlab_host;
  return connect_and_answer(c, forge, host, *token, AfterConnect::retry);
}

CommandResult account_connect(CommandContext& c) {
  auto forge = read_forge_kind_arg(c.args);
  if (!forge) return fail(forge.error());
  auto host = c.args.text_or_null("host");
  if (!host) return fail(host.error());
  auto token = c.args.text("token");
  if (!token) return fail(token.error());
  // Checked in the form the request will use, before the token goes anywhere: "x.org@other.example"
  // would send it to other.example.
  const std::string normal_host = normalize_account_host(*forge, host->value_or(""));
  if (!is_valid_server_address(normal_host)) return fail(invalid_server_name_text(normal_host));
  return connect_and_answer(c, *forge, normal_host, *token, AfterConnect::flags_and_retry);
}

CommandResult account_import_gh(CommandContext& c) {
  auto token = read_gh_token();
  if (!token) return fail(token.error());
  return connect_and_answer(c, ForgeKind::github, services().github_host, *token, AfterConnect::flags_only);
}

CommandResult account_remove(CommandContext& c) {
  auto id = c.args.text("id");
  if (!id) return fail(id.error());
  EngineState& state = c.engine();
  auto removed = remove_forge_account(state, *id);
  if (!removed) return fail(removed.error());
  refresh_external_flags(state);
  (void)save_config(state);
  return snapshot_answer(state);
}

CommandResult github_disconnect(CommandContext& c) {
  EngineState& state = c.engine();
  disconnect_forge_host(state, services().github_host);
  // Off also when the account stays because backups use it: the import is what the user turned away from.
  state.config.with([](AppConfig& config) {
    config.settings.github_auto_import = false;
    normalize_settings(config.settings);
  });
  (void)save_config(state);
  return snapshot_answer(state);
}

CommandResult gitlab_disconnect(CommandContext& c) {
  disconnect_forge_host(c.engine(), services().gitlab_host);
  return snapshot_answer(c.engine());
}

CommandResult list_my_repos(CommandContext& c) {
  auto with_orgs = c.args.flag("withOrgs");
  if (!with_orgs) return fail(with_orgs.error());
  auto host = listing_host(c.args);
  if (!host) return fail(host.error());
  EngineState& state = c.engine();
  const Settings settings = state.settings_snapshot();
  if (is_github_host(*host)) {
    const auto token = trimmed_github_token(settings);
    if (!token) return fail(pick_text("Bitte zuerst mit GitHub verbinden.", "Please connect GitHub first."));
    return owner_repo_answer(list_github_own_repos(state.client(), std::string(*token), *with_orgs));
  }
  // Only the legacy GitLab token serves here, so a self-hosted GitLab is refused even with an account.
  const auto token = token_for_host(settings, *host);
  if (!token) return fail(pick_text("Bitte zuerst mit GitLab verbinden.", "Please connect GitLab first."));
  return owner_repo_answer(list_gitlab_own_projects(state.client(), *host, std::string(*token), *with_orgs));
}

CommandResult list_owner_repos(CommandContext& c) {
  auto owner = c.args.text("owner");
  if (!owner) return fail(owner.error());
  auto host = listing_host(c.args);
  if (!host) return fail(host.error());
  EngineState& state = c.engine();
  std::optional<std::string> token;
  if (auto t = token_for_host(state.settings_snapshot(), *host)) token.emplace(*t);
  auto listed = is_github_host(*host) ? list_github_owner_repos(state.client(), *owner, token)
                                      : list_gitlab_owner_projects(state.client(), *host, *owner, token);
  if (!listed && listed.error().kind() == EngineErrorKind::NotFound)
    return fail(fmt::format(fmt::runtime(pick_text("\u201E{}\u201C wurde auf {} nicht gefunden.",
                                                   "\u201C{}\u201D wasn\u2019t found on {}.")),
                            *owner, *host));
  return owner_repo_answer(listed);
}

}  // namespace

Result<ForgeKind> read_forge_kind_arg(const CommandArgs& args) { return args.word<ForgeKind>("forge"); }

void disconnect_forge_host(EngineState& state, const std::string& host) {
  const Settings settings = state.settings_snapshot();
  bool had_account = false;
  for (const Account& a : settings.accounts) {
    if (a.host != host) continue;
    had_account = true;
    auto removed = remove_forge_account(state, a.id);
    if (!removed) {
      write_log(state, "warn", removed.error());
      return;
    }
    break;
  }
  // A token an earlier version stored without an account goes too: disconnecting is what the user asked.
  if (!had_account) {
    const bool cleared = state.config.with([&](AppConfig& c) {
      const Secret github = c.settings.github_token, gitlab = c.settings.gitlab_token;
      sync_account_settings(c.settings, host);
      return github != c.settings.github_token || gitlab != c.settings.gitlab_token;
    });
    if (cleared) (void)save_config(state);
  }
  write_log(state, "info", fmt::format("Verbindung zu {} getrennt", host));
}

void connect_refresh_task(EngineState& state) { start_retry_failed_repos(state); }

Result<std::string> read_gh_token() {
  ChildOptions options;
  options.argv = {"gh", "auth", "token", "--hostname", services().github_host};
  options.stdout_cap = kGhOutputCap;
  // What it says on stderr is of no use to the user, and may well echo what it found.
  options.stderr_cap = 0;
  options.time_limit = std::chrono::milliseconds(gh_time_limit_ms.load());
  const ChildResult child = run_child_process(options);
  if (child.end == ChildEnd::not_started)
    return fail(pick_text("Die GitHub-Kommandozeile (gh) ist nicht installiert.",
                          "The GitHub command line (gh) is not installed."));
  if (child.end == ChildEnd::timed_out)
    return fail(pick_text("Die GitHub-Kommandozeile (gh) hat nicht innerhalb von 30 Sekunden geantwortet.",
                          "The GitHub command line (gh) didn\u2019t answer within 30 seconds."));
  std::string token;
  // More than a token's worth of output is not a token, whatever its start looks like.
  if (child.succeeded() && !child.out_truncated)
    token = std::string(trim_white_space(to_valid_utf8(child.out)));
  if (token.empty())
    return fail(pick_text("In der GitHub-Kommandozeile ist niemand angemeldet.",
                          "Nobody is signed in to the GitHub command line."));
  return token;
}

std::chrono::milliseconds set_gh_time_limit(std::chrono::milliseconds limit) {
  return std::chrono::milliseconds(gh_time_limit_ms.exchange(limit.count()));
}

void add_account_commands(CommandTable& table) {
  table.add("github_connect", CommandKind::task,
            [](CommandContext& c) { return connect_public(c, ForgeKind::github); });
  table.add("gitlab_connect", CommandKind::task,
            [](CommandContext& c) { return connect_public(c, ForgeKind::gitlab); });
  table.add("account_connect", CommandKind::task, account_connect);
  table.add("account_import_gh", CommandKind::task, account_import_gh);
  table.add("account_remove", CommandKind::ui, account_remove);
  table.add("github_disconnect", CommandKind::ui, github_disconnect);
  table.add("gitlab_disconnect", CommandKind::ui, gitlab_disconnect);
  table.add("list_my_repos", CommandKind::task, list_my_repos);
  table.add("list_owner_repos", CommandKind::task, list_owner_repos);
}

}  // namespace kestrin
