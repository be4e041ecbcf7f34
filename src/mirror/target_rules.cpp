/*
 * Adds backups to repositories, lists what an account can reach on its forge, applies the stored
 * rules to such lists and compares a working location with a backup. A scan runs from
 * scan_account_rules through scan_rule, which lists the source account, filters the entries,
 * appends repositories not watched yet and hands those without a backup on the target account to
 * add_mirror_target. The shared state is the AppConfig behind state.config. Forge and git calls
 * run outside its lock, so code that comes back to the lock looks its repository up again by id
 * instead of keeping a pointer.
 */
#include "mirror/target_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "engine/task_runner.hpp"
#include "forge/forge_accounts.hpp"
#include "forge/forge_client.hpp"
#include "forge/repo_path.hpp"
#include "forge/repo_refs.hpp"
#include "mirror/mirror_targets.hpp"
#include "model/text.hpp"

namespace kestrin {
namespace {

std::string unknown_account_text() { return "Konto unbekannt"; }
std::string unknown_repo_text() { return "Repository unbekannt"; }

// The result is a view into `text`, so the caller's string must outlive it. Slashes inside stay:
// "/group/sub/" gives "group/sub", and a text of slashes alone gives an empty view.
std::string_view strip_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// Owner path and name of a listed path, split at its last "/".
std::pair<std::string, std::string> split_path(const std::string& path) {
  // GitLab groups nest, so the last slash is the border: "group/sub/tool" gives {"group/sub",
  // "tool"}. A path without a slash gives an empty owner.
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {std::string(), path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// Compares whole paths without regard to ASCII case: "Team/Tool" in the rule keeps out "team/tool"
// but not "team/tool-2".
bool is_ignored(const Rule& rule, std::string_view path) {
  return std::any_of(rule.ignored.begin(), rule.ignored.end(),
                     [&](const std::string& ignored) { return ascii_iequals(ignored, path); });
}

// An entry that falls into several classes needs the flag of each: an archived fork passes only
// with include_forks and include_archived both set. The slash test drops a path in which
// split_path would find no owner.
bool takes_listed(const Rule& rule, const AccountRepo& listed) {
  return (rule.include_forks || !listed.is_fork) && (rule.include_orgs || listed.own) &&
         (rule.include_archived || !listed.archived) && !is_ignored(rule, listed.path) &&
         listed.path.find('/') != std::string::npos;
}

// The repository a rule's listed entry stands for: the watched one, else one appended now. Empty when
// the listed path is no repository path on the host (a forge's reply is outside input). `added` tells
// whether it was appended.
std::string rule_repository(EngineState& state, const Rule& rule, const Account& source,
                            const AccountRepo& listed, bool& added) {
  added = false;
  // list_account_repositories has already matched the entry with the watched repositories, so no
  // lock is needed here. The id may be out of date by now; scan_rule copes with a repository that
  // is gone.
  if (listed.listed) return *listed.listed;
  const auto [owner, name] = split_path(listed.path);
  if (!is_valid_repo_path(source.host, owner, name)) return {};
  const std::string id = repo_ref_key(source.host, owner, name);
  const Timestamp now = state.clock().now();
  // Re-read under the lock: the user may have added it while the list was read.
  state.config.with([&](AppConfig& c) {
    // `added` stays false, yet the id is still returned below, so a repository the user added
    // meanwhile can get its backup too.
    if (find_repo_entry(c.repos, id)) return;
    c.repos.push_back(new_rule_repo(RuleRepo{.id = id,
                                             .host = source.host,
                                             .full_path = listed.path,
                                             .rule_id = rule.id,
                                             .source_account = source.id,
                                             .zip = rule.zip},
                                    now));
    added = true;
  });
  return id;
}

// One rule; gives how many repositories it added.
std::size_t scan_rule(EngineState& state, const Rule& rule) {
  auto listing = list_account_repositories(state, rule.source_account);
  // Returns before the stamp at the end of the scan, so last_scan keeps its former value.
  if (!listing) {
    write_log(state, "warn", fmt::format("Kontoregel: Liste nicht abrufbar ({})", listing.error()));
    return 0;
  }
  // A list that was cut is still applied as far as it was read; the entries beyond get nothing in
  // this scan.
  if (listing->cut)
    write_log(state, "warn",
              fmt::format("Kontoregel: Liste von {} nach {} Repositories abgeschnitten", rule.source_account,
                          kMaxForgePages * kForgePageSize));
  const Settings settings = state.settings_snapshot();
  // The account may have been removed while the list was read, so it is looked up again in a new
  // snapshot.
  const Account* found = find_account(settings.accounts, rule.source_account);
  if (!found) return 0;
  const Account source = clone_account(*found);

  std::size_t added = 0;
  for (const AccountRepo& listed : listing->repos) {
    if (!takes_listed(rule, listed)) continue;
    bool appended = false;
    const std::string id = rule_repository(state, rule, source, listed, appended);
    if (id.empty()) continue;
    if (appended) {
      ++added;
      (void)save_config(state);
      write_log(state, "info", fmt::format("Kontoregel: {} aufgenommen", listed.path), id);
    }
    // A backup on the target account counts whatever its namespace and name, so a rule adds no
    // second one beside a backup the user placed elsewhere on that account.
    const bool backed_up = state.config.with([&](AppConfig& c) {
      const RepoEntry* repo = find_repo_entry(c.repos, id);
      // One removed meanwhile gets nothing.
      return !repo || std::any_of(repo->targets.begin(), repo->targets.end(),
                                  [&](const MirrorTarget& t) { return t.account == rule.target_account; });
    });
    if (backed_up) continue;
    // A refused target is left out without a word; the next scan tries again.
    (void)add_mirror_target(state, id, rule.target_account, rule.target_namespace, std::nullopt);
    // A repository that names a rule already keeps it: when two rules ask for the same one, the
    // first stays its rule. This also runs after a refused target, and a save is asked for only
    // when the field was changed.
    const bool linked = state.config.with([&](AppConfig& c) {
      RepoEntry* repo = find_repo_entry(c.repos, id);
      if (!repo || repo->rule) return false;
      repo->rule = rule.id;
      return true;
    });
    if (linked) (void)save_config(state);
  }

  const Timestamp now = state.clock().now();
  // Saved with the next save: a scan that changed nothing else writes nothing.
  state.config.with([&](AppConfig& c) {
    // `rule` is a copy from a snapshot, so the stamp goes to the stored rule with the same id. A
    // rule deleted during the scan is not found and gets none.
    for (Rule& stored : c.settings.rules)
      if (stored.id == rule.id) {
        stored.last_scan = now;
        break;
      }
  });
  return added;
}

}  // namespace

// The login steps in before the slashes are taken off. So " /team/ " gives "team" and " " gives
// the login, while "/" is not empty at that test and comes out as an empty namespace, which is
// left to the caller's path check.
std::string target_namespace(const std::optional<std::string>& given, std::string_view login) {
  std::string_view ns = given ? trim_white_space(*given) : std::string_view();
  if (ns.empty()) ns = login;
  return std::string(strip_slashes(ns));
}

std::string invalid_target_path_text(std::string_view host) {
  // The text is picked by language at run time, so fmt cannot check it while compiling. Both texts
  // must fit the one argument; a misfit would only show as an exception.
  return fmt::format(fmt::runtime(pick_text("Namensraum oder Name ist auf {} nicht gültig.",
                                            "That namespace or name isn’t valid on {}.")),
                     to_valid_utf8(host));
}

Result<std::string> add_mirror_target(EngineState& state, const std::string& repo_id,
                                      const std::string& account_id,
                                      const std::optional<std::string>& namespace_,
                                      const std::optional<std::string>& name) {
  // `account` points into this snapshot and is still used inside the lambda below, so the snapshot
  // must live as long as the function.
  const Settings settings = state.settings_snapshot();
  const Account* account = find_account(settings.accounts, account_id);
  if (!account) return fail(unknown_account_text());
  const std::string ns = target_namespace(namespace_, account->login);
  const Timestamp now = state.clock().now();

  // The checks and the append share one hold of the lock, so two calls for the same backup cannot
  // both pass the duplicate test. Each refusal returns before the push_back and leaves the
  // configuration as it was.
  auto added = state.config.with([&](AppConfig& c) -> Result<std::string> {
    RepoEntry* repo = find_repo_entry(c.repos, repo_id);
    if (!repo) return fail(unknown_repo_text());
    std::string target_name(name ? trim_white_space(*name) : std::string_view());
    if (target_name.empty()) target_name = repo->name;
    // The two become a git address, a REST path and a folder of staged files: "..", "." or "?" must
    // reach none of them.
    if (!is_valid_repo_path(account->host, ns, target_name))
      return fail(invalid_target_path_text(account->host));
    // Host, owner and name must all match for a refusal: the same path on another host is an
    // ordinary backup.
    if (ascii_iequals(account->host, repo->host) && ascii_iequals(ns, repo->owner) &&
        ascii_iequals(target_name, repo->name))
      return fail(pick_text("Das ist der Arbeitsort selbst.", "That is the working location itself."));
    // The account id is compared exactly, namespace and name without regard to ASCII case:
    // "Team/Tool" and "team/tool" on one account are one backup.
    const bool exists = std::any_of(repo->targets.begin(), repo->targets.end(), [&](const MirrorTarget& t) {
      return t.account == account_id && ascii_iequals(t.namespace_, ns) && ascii_iequals(t.name, target_name);
    });
    if (exists) return fail(pick_text("Diese Sicherung gibt es schon.", "This backup already exists."));
    MirrorTarget target;
    // Chosen from the list as it stands under the lock, so a target added a moment ago is taken
    // into account.
    target.id = free_target_id(repo->targets, now);
    target.account = account_id;
    target.namespace_ = ns;
    target.name = std::move(target_name);
    target.status = "pending";
    // Copied before `target` is moved into the list, as the id is the result.
    std::string id = target.id;
    repo->targets.push_back(std::move(target));
    return id;
  });
  if (!added) return added;
  (void)save_config(state);
  state.repo_updated(repo_id);
  return added;
}

Result<AccountListing> list_account_repositories(EngineState& state, const std::string& account_id) {
  const Settings settings = state.settings_snapshot();
  const Account* account = find_account(settings.accounts, account_id);
  if (!account) return fail(unknown_account_text());
  // Stands before the client is made, so the token is not used with a host that does not match the
  // account's id.
  if (!account_host_matches_id(*account)) return fail(account_host_mismatch_text());
  const std::optional<std::string> token =
      account->token.get() ? std::optional<std::string>(*account->token.get()) : std::nullopt;
  const ForgeClient client = new_forge_client(account->forge, account->host, token);
  const bool gitlab = account->forge == ForgeKind::gitlab;
  // Both queries ask for an order by path or name, so a list that is cut loses its tail in that
  // order.
  auto pages = forge_get_pages(client, gitlab ? "/projects?membership=true&order_by=path&sort=asc"
                                              : "/user/repos?affiliation=owner,collaborator,organization_"
                                                "member&sort=full_name");
  if (!pages) return fail(std::move(pages.error()));

  AccountListing listing;
  listing.cut = pages->cut;
  listing.repos.reserve(pages->items.size());
  for (const nlohmann::json& item : pages->items) {
    ForgeRepo repo = parse_forge_repo(account->forge, item, account->login);
    listing.repos.push_back(AccountRepo{.path = std::move(repo.path),
                                        .description = std::move(repo.description),
                                        .is_private = repo.is_private,
                                        .is_fork = repo.is_fork,
                                        .archived = repo.archived,
                                        .own = repo.own,
                                        .updated_at = std::move(repo.updated_at),
                                        .size_kb = repo.size_kb,
                                        .listed = std::nullopt});
  }

  // The keys are made outside the lock: lower-casing a long list takes a while.
  struct Watched {
    std::string id, host, owner, name;
  };
  const std::vector<Watched> watched = state.config.with([](const AppConfig& c) {
    std::vector<Watched> out;
    out.reserve(c.repos.size());
    for (const RepoEntry& r : c.repos) out.push_back({r.id, r.host, r.owner, r.name});
    return out;
  });
  std::unordered_map<std::string, std::string> by_key;
  by_key.reserve(watched.size());
  // The first repository of a key wins, as everywhere ids are looked up.
  for (const Watched& w : watched) by_key.emplace(repo_key_lowercase(w.host, w.owner, w.name), w.id);
  for (AccountRepo& entry : listing.repos) {
    const auto [owner, name] = split_path(entry.path);
    // Both sides go through the same lower-casing, so a listed "Team/Tool" finds a watched
    // "team/tool". An entry without a match keeps no id, which is the sign for rule_repository to
    // append it.
    if (auto it = by_key.find(repo_key_lowercase(account->host, owner, name)); it != by_key.end())
      entry.listed = it->second;
  }
  return listing;
}

// Merges two sorted maps: the side with the smaller name steps alone, as the other lacks it; on
// equal names both step, and the name counts only if the objects differ. With a = {x:1, y:2} and b
// = {y:3, z:4} the calls give x, y, z, then nothing. Both maps must outlive the walk and stay
// unchanged during it.
std::optional<std::string> next_differing_short_ref(RefDifferences& walk) {
  while (walk.in_a != walk.a.end() || walk.in_b != walk.b.end()) {
    std::string_view name;
    // The end tests come first, since an iterator at the end must not be read.
    if (walk.in_b == walk.b.end() || (walk.in_a != walk.a.end() && walk.in_a->first < walk.in_b->first)) {
      name = (walk.in_a++)->first;
    } else if (walk.in_a == walk.a.end() || walk.in_b->first < walk.in_a->first) {
      name = (walk.in_b++)->first;
    } else {
      const bool same = walk.in_a->second == walk.in_b->second;
      name = walk.in_a->first;
      ++walk.in_a;
      ++walk.in_b;
      if (same) continue;
    }
    while (name.starts_with("refs/")) name.remove_prefix(5);
    // "refs/heads/main" comes out as "heads/main". The short name is for showing and counting; it
    // is no key to look up in the maps again.
    return std::string(name);
  }
  return std::nullopt;
}

Result<std::vector<std::string>> compare_with_target(EngineState& state, const std::string& repo_id,
                                                     const std::string& target_id) {
  const std::optional<RepoEntry> repo = state.find_repo(repo_id);
  if (!repo) return fail(unknown_repo_text());
  const auto target = std::find_if(repo->targets.begin(), repo->targets.end(),
                                   [&](const MirrorTarget& t) { return t.id == target_id; });
  if (target == repo->targets.end()) return fail(std::string("Sicherung unbekannt"));
  auto backup_account = check_target_account(state, target->account);
  if (!backup_account) return fail(std::move(backup_account.error()));

  auto source_url = git_repo_url(repo->host, repo->owner, repo->name);
  if (!source_url) return fail(std::move(source_url.error()));
  // A stored target is held to the same check as a new one before its path reaches git.
  auto backup_url = git_repo_url(backup_account->account.host, target->namespace_, target->name);
  if (!backup_url) return fail(std::move(backup_url.error()));

  const Settings settings = state.settings_snapshot();
  // The forge kind of the working location is judged by its host, as the repository may name no
  // account; a backup has one to ask.
  const GitEnv source_env = git_auth_env(repo->host, is_gitlab_host(repo->host),
                                         account_token(settings.accounts, repo->source_account, repo->host));
  const GitEnv backup_env =
      git_auth_env(backup_account->account.host, backup_account->account.forge == ForgeKind::gitlab,
                   backup_account->client.token);

  // Both sides are always asked, at the same time.
  LsRemoteResult source, backup;
  // Each slot writes only its own result, so the two calls need no lock. The code below relies on
  // both being done when run_in_slots returns.
  run_in_slots(2, 2, [&](std::size_t i) {
    if (i == 0)
      source = git_ls_remote(*source_url, source_env);
    else
      backup = git_ls_remote(*backup_url, backup_env);
  });
  // A side that cannot be read is an error, not an empty map: taken as empty, it would make every
  // ref of the other side look different. If both fail, the working location's text is given.
  if (source.kind != LsRemoteResult::Kind::ok)
    return fail(pick_text("Arbeitsort nicht erreichbar.", "Working location unreachable."));
  if (backup.kind != LsRemoteResult::Kind::ok)
    return fail(pick_text("Sicherung nicht erreichbar.", "Backup unreachable."));

  std::vector<std::string> differing;
  RefDifferences walk(source.refs, backup.refs);
  while (std::optional<std::string> name = next_differing_short_ref(walk))
    differing.push_back(std::move(*name));
  return differing;
}

void scan_account_rules(EngineState& state) {
  // All rules come from one snapshot, so a rule edited during the scan is applied in its new form
  // at the next one.
  const std::vector<Rule> rules = state.settings_snapshot().rules;
  std::size_t added = 0;
  {
    // Every added repository and target asks for a save; one write of the whole file each would grow
    // with the square of the list.
    const HeldSaves held;
    // Each rule sees what the one before left: if two share source and target account, the second
    // finds the first one's backup and adds none.
    for (const Rule& rule : rules) added += scan_rule(state, rule);
  }
  // Placed after the block, so that `held` has ended by the time the noted changes are written.
  save_held_changes(state);
  // Only new repositories call for the snapshot; a backup added to a watched one was told by
  // add_mirror_target through repo_updated.
  if (added != 0) state.snapshot_changed();
}

}  // namespace kestrin
