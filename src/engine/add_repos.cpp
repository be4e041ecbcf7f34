/*
 * Turns text into repository entries: the text is parsed into references, worker threads ask the
 * hosts about them, and the calling thread sorts each answer into added, duplicate, failed or
 * owner. Workers share only the client, a settings copy, a counter and a locked queue, so the
 * result itself needs no lock. Entries are appended one by one under the state lock; save, events,
 * tray and list job follow once, after the last answer.
 */
#include "engine/add_repos.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "engine/engine_state.hpp"
#include "engine/list_job.hpp"
#include "engine/task_runner.hpp"
#include "forge/engine_error.hpp"
#include "forge/remote_head.hpp"
#include "forge/repo_listings.hpp"
#include "forge/repo_refs.hpp"
#include "model/services.hpp"
#include "model/text.hpp"

namespace kestrin {

namespace {

// One finished lookup. Exactly one of owner_after_all, heads and error is set, and the handler
// relies on it: it tests the first two refusals and then dereferences heads untested.
struct Lookup {
  std::size_t index = 0;  // into the repository references
  bool owner_after_all = false;
  std::optional<RemoteHeads> heads;
  std::optional<EngineError> error;
};

std::optional<std::string> lookup_token(const Settings& settings, std::string_view host) {
  const auto token = token_for_host(settings, host);
  if (!token) return std::nullopt;
  return std::string(*token);
}

Lookup look_up(HttpClient& client, const Settings& settings, const RepoRef::Repo& ref) {
  Lookup out;
  const auto token = lookup_token(settings, ref.host);
  auto heads = read_remote_head(client, ref.host, ref.owner, ref.name, token);
  if (heads) {
    out.heads = std::move(heads).value();
    return out;
  }
  // A two-part path on a GitLab host may name a subgroup rather than a project; only a group that holds
  // projects makes it an owner, so an empty one still reads as not found. Its first page tells.
  if (heads.error().kind() == EngineErrorKind::NotFound && !is_github_host(ref.host) && !ref.branch) {
    // Owner and name joined form the group path, so "group/sub" is asked for as a whole. If the
    // listing fails or is empty, the original not-found error is the one reported.
    auto projects = list_gitlab_owner_projects(client, ref.host, ref.owner + "/" + ref.name, token, 1);
    if (projects && !projects->empty()) {
      out.owner_after_all = true;
      return out;
    }
  }
  out.error = heads.error();
  return out;
}

// A refusal that will not change by asking again later.
bool is_lasting(EngineErrorKind kind) {
  // Every kind not named here counts as passing, so its reference is kept as worth another try.
  return kind == EngineErrorKind::NotFound || kind == EngineErrorKind::BranchMissing ||
         kind == EngineErrorKind::EmptyRepository;
}

std::string unrecognised_text() {
  const ServiceAddresses& s = services();
  return pick_text(fmt::format("Das sieht nicht nach einem Repository aus. Erwartet wird z. B. "
                               "{}/owner/repo oder {}/gruppe/projekt.",
                               s.github_host, s.gitlab_host),
                   fmt::format("That doesn\u2019t look like a repository. Expected e.g. "
                               "{}/owner/repo or {}/group/project.",
                               s.github_host, s.gitlab_host));
}

// The first `count` characters (code points) of the text.
std::string first_characters(std::string_view text, std::size_t count) {
  std::string out;
  std::size_t n = 0;
  // Counts code points but copies their raw bytes, so a multi-byte character is never cut in half.
  for_each_code_point(text, [&](int32_t, std::string_view raw) {
    if (n++ < count) out.append(raw);
  });
  return out;
}

// Makes the same match as refresh_external_flags, so a new entry without a source account starts
// with the flag that function would give it.
bool owns(const Settings& settings, const RepoRef::Repo& ref) {
  return std::any_of(settings.accounts.begin(), settings.accounts.end(), [&](const Account& a) {
    return ascii_iequals(a.host, ref.host) && ascii_iequals(a.login, ref.owner);
  });
}

// Runs the lookups on at most kMaxAddLookups threads, started in text order, and hands each finished one
// to `handle` on the calling thread, in the order they finish.
template <class Handle>
void look_up_all(HttpClient& client, const Settings& settings, const std::vector<const RepoRef::Repo*>& refs,
                 Handle&& handle) {
  // The workers use these by reference. They are declared before `workers` and are therefore
  // destroyed after it.
  std::mutex mu;
  std::condition_variable finished_cv;
  std::deque<Lookup> finished;
  std::atomic<std::size_t> next{0};

  auto work = [&] {
    // The atomic increment gives each index to one worker only. With ten references and eight
    // workers, whoever finishes first takes index 8, the next one 9, and later draws end the
    // loops.
    for (std::size_t i = next++; i < refs.size(); i = next++) {
      Lookup done;
      try {
        done = look_up(client, settings, *refs[i]);
      } catch (...) {
        // A thread of its own must not end the process; the reference just fails.
        done.error = EngineError::message(pick_text("Unerwarteter Fehler.", "Unexpected error."));
      }
      done.index = i;
      {
        std::lock_guard lock(mu);
        finished.push_back(std::move(done));
      }
      finished_cv.notify_one();
    }
  };

  // With no references this asks for zero workers, and the loop below does not run either.
  const auto workers = start_workers(std::min(refs.size(), kMaxAddLookups), work);

  // Waits for exactly one answer per reference. This ends only because a worker queues a Lookup
  // even when look_up throws; a skipped one would leave the wait hanging.
  for (std::size_t handled = 0; handled < refs.size(); ++handled) {
    Lookup done;
    {
      std::unique_lock lock(mu);
      finished_cv.wait(lock, [&] { return !finished.empty(); });
      done = std::move(finished.front());
      finished.pop_front();
    }
    // Called with the queue unlocked, so slow handling does not hold up workers that want to
    // deliver.
    handle(done);
  }
}

}  // namespace

std::optional<std::string> choose_branch(const std::vector<std::pair<std::string, std::string>>& heads,
                                         std::string_view branch_text) {
  const std::string* best = nullptr;
  for (const auto& [branch, commit] : heads) {
    // The size test comes before the index, which keeps the access in range. The "/" test stops
    // "feature" from fitting "features".
    const bool fits =
        branch_text == branch || (branch_text.size() > branch.size() && branch_text.starts_with(branch) &&
                                  branch_text[branch.size()] == '/');
    // For the text "feature/x/a.c" both "feature" (7) and "feature/x" (9) fit, and the longer one
    // wins whatever the order of the heads.
    if (fits && (!best || branch.size() > best->size())) best = &branch;
  }
  if (!best) return std::nullopt;
  return *best;
}

AddStepOutcome run_add_step(EngineState& state, std::string_view text, bool start_jobs,
                            const AddedRecordAdjustment& adjust) {
  AddStepOutcome out;
  ImportResult& result = out.result;
  ParsedRefs parsed = parse_repo_refs(text);

  if (parsed.refs.empty()) {
    // Unrecognised pieces are reported only when no reference was found at all. A single piece is
    // quoted whole; otherwise the start of the trimmed text stands for all of them.
    std::string input = parsed.unrecognised.size() == 1
                            ? parsed.unrecognised.front()
                            : first_characters(trim_white_space(text), kUnrecognisedInputQuote);
    result.failed.push_back({std::move(input), unrecognised_text()});
    return out;
  }

  // These point into parsed.refs, which must stay unchanged until the lookups are done.
  std::vector<const RepoRef::Repo*> repos;
  for (const RepoRef& ref : parsed.refs) {
    if (const auto* owner = ref.as_owner()) result.owners.push_back({owner->host, owner->owner});
    if (const auto* repo = ref.as_repo()) repos.push_back(repo);
  }

  // One copy serves all lookups, so a token changed meanwhile is not picked up. The watch default
  // and the accounts are read live when an entry is appended.
  const Settings settings = state.settings_snapshot();
  look_up_all(state.client(), settings, repos, [&](const Lookup& done) {
    const RepoRef::Repo& ref = *repos[done.index];
    const std::string path = ref.owner + "/" + ref.name;
    if (done.owner_after_all) {
      result.owners.push_back({ref.host, path});
      return;
    }
    if (done.error) {
      result.failed.push_back({path, engine_error_text(*done.error)});
      if (!is_lasting(done.error->kind())) {
        std::string key = repo_key_lowercase(ref.host, ref.owner, ref.name);
        // The key is copied into the set before it is moved into the map. The index is that of the
        // failure just pushed: the third failure gets 2.
        out.passing_failure_keys.insert(key);
        out.passing_failures.emplace(result.failed.size() - 1, std::move(key));
      }
      return;
    }
    const RemoteHeads& heads = *done.heads;
    std::optional<std::string> default_branch;
    if (!heads.defaultBranch.empty()) default_branch = heads.defaultBranch;

    std::optional<std::string> branch;
    if (ref.branch) {
      // The text behind the branch part of a link may go on into a file path, so it is matched
      // against the real heads.
      branch = choose_branch(heads.heads, *ref.branch);
      if (!branch) {
        result.failed.push_back({path, engine_error_text(EngineError::branch_missing(*ref.branch))});
        return;
      }
      // A link to the default branch counts as one without a branch, so both forms give the same
      // id and are recognised as duplicates.
      if (branch == default_branch) branch.reset();
    }
    // The head of the branch the repository follows: its own, else the default.
    const std::optional<std::string> sha = find_ref_value(heads.heads, branch.value_or(heads.defaultBranch));

    std::string id = repo_ref_key(ref.host, ref.owner, ref.name, branch);
    std::string label = branch ? fmt::format("{} ({})", path, *branch) : path;
    const Timestamp now = state.clock().now();
    // The id check and the append share one lock, so an entry added while the lookups ran, or by
    // an earlier reference of the same text, is found. The id includes the branch, so a repository
    // can be listed once for each branch followed.
    const bool appended = state.config.with([&](AppConfig& c) {
      if (std::any_of(c.repos.begin(), c.repos.end(), [&](const RepoEntry& r) { return r.id == id; }))
        return false;
      c.repos.push_back(new_added_repo({.id = id,
                                        .host = ref.host,
                                        .owner = ref.owner,
                                        .name = ref.name,
                                        .branch = branch,
                                        .default_branch = default_branch,
                                        .sha = sha,
                                        .watch_only = c.settings.watch_by_default,
                                        .external = !owns(c.settings, ref)},
                                       now));
      // The adjustment must leave the id alone: it has already been checked for duplicates and is
      // what added_ids records.
      if (adjust) adjust(c.repos.back());
      return true;
    });
    if (!appended) {
      result.duplicates.push_back(std::move(label));
      return;
    }
    result.added.push_back(label);
    out.added_ids.push_back(std::move(id));
    write_log(state, "info", "Hinzugefügt", std::move(label));
  });

  // Without a new entry the configuration is unchanged, so there is nothing to save or announce.
  if (out.added_ids.empty()) return out;
  (void)save_config(state);
  for (const std::string& id : out.added_ids) state.repo_updated(id);
  state.tray_changed();
  // Read from the live settings, not the copy made before the lookups, since the folder may have
  // changed while they ran.
  const bool has_backup_dir = state.config.with(
      [](const AppConfig& c) { return c.settings.backup_dir && !c.settings.backup_dir->empty(); });
  if (start_jobs && has_backup_dir) start_list_job(state, out.added_ids, ListJobTrigger::add);
  return out;
}

// Drops the new ids and the passing failures; a caller that wants to retry needs run_add_step.
ImportResult add_repositories(EngineState& state, std::string_view text, bool start_jobs) {
  return run_add_step(state, text, start_jobs).result;
}

}  // namespace kestrin
