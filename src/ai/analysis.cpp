/*
 * Runs the classification of repositories, from collecting the prompt's material to storing the
 * result in the configuration. The command, the run over unclassified repositories and the
 * automatic queue meet in analyze_repository, which works on copies of the settings and the
 * repository and takes the state's locks just for short steps. The set state.analyzing, shared by
 * these callers, refuses a second analysis of the same id. The automatic queue has its own mutex
 * and starts engine tasks that take ids until none is left.
 */
#include "ai/analysis.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_set>

#include "ai/classification.hpp"
#include "ai/snapshot_overview.hpp"
#include "engine/page_events.hpp"
#include "engine/versions.hpp"
#include "forge/repo_links.hpp"
#include "model/services.hpp"
#include "model/text.hpp"

namespace kestrin {
namespace {

// Each "/"-separated segment percent-encoded on its own, so an owner path keeps its slashes and nothing in
// a name can change the address's meaning.
std::string encode_path(std::string_view path) {
  // Each round takes the text up to the next slash, and the last round, finding none, takes the
  // rest. "group/my team" becomes "group/my%20team", where encoding the whole at once would also
  // turn the slash into %2F.
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    out += percent_encode(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return out;
    out += '/';
    start = slash + 1;
  }
}

std::string label_of(const RepoEntry& repo) { return repo.owner + "/" + repo.name; }

struct Gathered {
  SnapshotOverview overview;
  std::optional<std::string> version_sha;  // the seven-character id of the snapshot read
};

// The newest snapshot of the branch, else nothing; then the README from the forge when none came from it.
Gathered gather(EngineState& state, const Settings& settings, const RepoEntry& repo,
                const std::string& branch) {
  Gathered g;
  if (settings.backup_dir) {
    const std::vector<VersionFile> versions =
        list_repo_versions(*settings.backup_dir, repo.host, repo.owner, repo.name, branch);
    if (!versions.empty()) {
      // Set before the ZIP is read, so the result names this snapshot even when nothing could be
      // read from it.
      g.version_sha = versions.front().sha;
      try {
        if (auto overview = read_snapshot_overview(versions.front().path)) g.overview = std::move(*overview);
      } catch (...) {
        // Out of memory while reading: the classification goes on without the snapshot's names.
      }
    }
  }
  // The raw file address needs a commit, so without a known remote one the search is left out.
  // Entries already read from the snapshot stay; this step fills in just the README's name and
  // text.
  if (!g.overview.readme_text && repo.remote.sha) {
    if (auto readme = fetch_forge_readme(state.client(), repo, *repo.remote.sha)) {
      g.overview.readme_name = std::move(readme->name);
      g.overview.readme_text = std::move(readme->text);
    }
  }
  return g;
}

AiRequest build_request(EngineState& state, const Settings& settings, std::string_view key,
                        const RepoEntry& repo, std::string branch, SnapshotOverview overview) {
  AiRequest r;
  // A bare pointer to the engine's client: the state has to outlive the request.
  r.client = &state.client();
  r.api_key = std::string(key);
  r.model = settings.ai_model;
  auto known = std::find_if(settings.ai_models.begin(), settings.ai_models.end(),
                            [&](const AiModel& m) { return m.id == settings.ai_model; });
  if (known != settings.ai_models.end()) {
    // For a known model, an effort it does not list is left out of the request instead of being
    // sent and refused.
    if (std::find(known->efforts.begin(), known->efforts.end(), settings.ai_effort) != known->efforts.end())
      r.effort = settings.ai_effort;
    r.structured_outputs = known->structured_outputs;
  } else {
    // A model the list does not know (or no list yet): ask for everything; the attempts take back what the
    // service refuses.
    r.effort = settings.ai_effort;
    r.structured_outputs = true;
  }
  r.owner = repo.owner;
  r.name = repo.name;
  r.branch = std::move(branch);
  r.description = repo.meta.description;
  r.language = repo.meta.language;
  r.stars = repo.meta.stars;
  r.archived = repo.meta.archived;
  r.entries = std::move(overview.entries);
  r.readme_name = std::move(overview.readme_name);
  r.readme_text = std::move(overview.readme_text);
  return r;
}

bool wants_auto_analysis(EngineState& state, const std::string& id) {
  const Settings settings = state.settings_snapshot();
  if (!settings.ai_auto || !trimmed_ai_api_key(settings)) return false;
  // Settings and repository are read afresh at the id's turn, so a key removed or a classification
  // made while the id waited is noticed.
  const std::optional<RepoEntry> repo = state.find_repo(id);
  return repo && !repo->ai;
}

// The automatic analyses waiting and running; shared by the hook the engine holds and the tasks it starts.
class AutoQueue : public std::enable_shared_from_this<AutoQueue> {
 public:
  // Adds the id and starts a draining task if fewer than kAnalysesInFlight are at work. With a
  // limit of 2, pushing a, b and c in quick succession starts two tasks, and c is taken by
  // whichever finishes first.
  void push(EngineState& state, const std::string& id) {
    {
      std::lock_guard lock(mu_);
      // The set also holds the ids under analysis, so a second push during the run is dropped, not
      // queued behind it.
      if (!known_.insert(id).second) return;
      waiting_.push_back(id);
      if (running_ >= kAnalysesInFlight) return;
      // Counted under the same lock as the check, before the task exists; otherwise two pushes at
      // once could both see a free place and exceed the limit.
      ++running_;
    }
    try {
      // Started outside the lock, because the handler below takes the mutex again and it is not
      // recursive. The task shares ownership of the queue, so the queue lives on if the hook is
      // dropped; the state is held by reference and must outlive the task.
      state.tasks().spawn([self = shared_from_this(), &state] { self->drain(state); });
    } catch (...) {
      // No thread now: the id waits for the next start, which takes the whole queue.
      std::lock_guard lock(mu_);
      --running_;
    }
  }

 private:
  void drain(EngineState& state) {
    for (;;) {
      std::string id;
      {
        std::lock_guard lock(mu_);
        // Finding the queue empty and giving up the place happen under one lock. A push therefore
        // either comes first and its id is taken here, or comes later, sees the lower count and
        // can start a task, so no id is left behind.
        if (waiting_.empty()) {
          --running_;
          return;
        }
        id = std::move(waiting_.front());
        waiting_.pop_front();
      }
      try {
        if (wants_auto_analysis(state, id)) (void)analyze_repository(state, id);
      } catch (...) {
        // One analysis failing must not strand the others.
      }
      // The id is forgotten after its analysis has ended, whatever the outcome, and from then on
      // it can be queued again.
      std::lock_guard lock(mu_);
      known_.erase(id);
    }
  }

  // Guards the three members below; it is not held while an analysis runs.
  std::mutex mu_;
  std::deque<std::string> waiting_;
  std::unordered_set<std::string> known_;  // waiting or running
  std::size_t running_ = 0;                // tasks draining the queue
};

}  // namespace

std::string forge_raw_file_url(const RepoEntry& repo, std::string_view commit, std::string_view file) {
  const std::string tail = encode_path(repo.owner) + "/" + percent_encode(repo.name);
  // For owner "group/sub", name "app" and commit "abc", the GitLab form has the path
  // /group/sub/app/-/raw/abc/README.md. The GitHub form has neither "-" nor "raw" in its path,
  // since the host already stands for raw files.
  if (is_github_host(repo.host))
    return fmt::format("https://{}/{}/{}/{}", services().github_raw_host, tail, percent_encode(commit),
                       percent_encode(file));
  return fmt::format("https://{}/{}/-/raw/{}/{}", repo.host, tail, percent_encode(commit),
                     percent_encode(file));
}

std::optional<ForgeReadme> fetch_forge_readme(HttpClient& client, const RepoEntry& repo,
                                              std::string_view commit) {
  for (std::string_view name : kForgeReadmeNames) {
    HttpRequest request;
    request.url = forge_raw_file_url(repo, commit, name);
    request.time_limit = std::chrono::seconds(15);
    int status = 0;
    bool html = false;
    bool full = false;
    std::string bytes;
    HttpHandlers handlers;
    // Returning false ends the exchange before the body is loaded. Status and html are kept
    // outside the handler because the code after send decides by them.
    handlers.on_head = [&](const HttpResponseHead& head) {
      status = head.status;
      if (status < 200 || status > 299) return false;  // its body is of no use
      const std::string* type = head.header("Content-Type");
      html = type && ascii_lower(*type).starts_with("text/html");
      return !html;
    };
    handlers.on_data = [&](std::string_view piece) {
      // The bytes never exceed the limit, so the subtraction cannot wrap. With 10 bytes of room, a
      // piece of 25 adds its first 10 and the transfer is stopped.
      const std::size_t room = kReadmeMaxBytes - bytes.size();
      bytes.append(piece.substr(0, room));
      full = bytes.size() == kReadmeMaxBytes;
      return !full;
    };
    const auto sent = client.send(request, handlers);
    const bool success = status >= 200 && status <= 299;
    // A stop asked for by a handler is no failure: a 404 refused at the head leads on to the next
    // name, and a body stopped at the limit still counts as the README.
    if (!sent && !(sent.error().stopped && status > 0)) return std::nullopt;  // no reply or a broken body
    if (success && html) return std::nullopt;
    // The limit counts bytes and may split the last character, so the text is made valid UTF-8
    // before it is used.
    if (success) return ForgeReadme{std::string(name), to_valid_utf8(bytes)};
  }
  return std::nullopt;
}

Result<AiInfo> analyze_repository(EngineState& state, const std::string& id) {
  const Settings settings = state.settings_snapshot();
  // The key is a view, so the settings copy has to stay alive until the request has taken its own
  // copy.
  const std::optional<std::string_view> key = trimmed_ai_api_key(settings);
  if (!key)
    return fail(pick_text("Bitte in den Einstellungen unter „KI“ einen Claude-API-Key hinterlegen.",
                          "Please add a Claude API key under Settings → AI."));
  const std::optional<RepoEntry> repo = state.find_repo(id);
  if (!repo) return fail(pick_text("Unbekanntes Repository.", "Unknown repository."));
  // Test and mark are one step under the set's lock, so of two simultaneous calls for an id one
  // goes on and the other gets the failure text. The returns above come before the mark and have
  // nothing to take back.
  if (!state.analyzing.with([&](std::unordered_set<std::string>& ids) { return ids.insert(id).second; }))
    return fail(pick_text("Die Analyse läuft bereits.", "The analysis is already running."));
  state.repo_updated(id);

  std::optional<std::string> version_sha;
  Result<AiAnswer> answer = fail(pick_text("Unerwarteter Fehler.", "Unexpected error."));
  try {
    const std::string branch = effective_branch(*repo).value_or("main");
    Gathered gathered = gather(state, settings, *repo, branch);
    version_sha = gathered.version_sha;
    const AiRequest request =
        build_request(state, settings, *key, *repo, branch, std::move(gathered.overview));
    answer = request_classification(request, state.sleeper(), state.clock());
  } catch (...) {
    // The unexpected failure stands; the repository must not stay marked as under analysis.
  }
  // Taken back before the page is told of the outcome, so the update no longer finds the
  // repository under analysis.
  state.analyzing.with([&](std::unordered_set<std::string>& ids) { ids.erase(id); });

  const std::string label = label_of(*repo);
  if (!answer) {
    write_log(state, "error", "KI-Analyse fehlgeschlagen: " + answer.error(), label);
    state.repo_updated(id);
    return fail(std::move(answer.error()));
  }
  AiInfo info = std::move(answer->info);
  // The snapshot's id comes first because its contents were classified; the remote commit stands
  // in when there was no snapshot.
  info.sha = version_sha ? version_sha : repo->remote.sha;
  state.config.with([&](AppConfig& c) {
    // The entry is looked up again by id, since the list may have changed during the long request.
    // If the repository is gone, nothing is stored, yet the caller still receives the result.
    auto it = std::find_if(c.repos.begin(), c.repos.end(), [&](const RepoEntry& r) { return r.id == id; });
    if (it != c.repos.end()) it->ai = clone_ai_info(info);
  });
  (void)save_config(state);
  write_log(state, "success",
            fmt::format("KI-Einordnung: {} ({} · {} + {} Tokens)", info.title, info.model,
                        answer->input_tokens, answer->output_tokens),
            label);
  state.repo_updated(id);
  return info;
}

void ai_analyze_missing_task(EngineState& state) {
  // The ids are copied out, so the configuration is not locked while the analyses run; each of
  // them needs that lock itself.
  const std::vector<std::string> ids = state.config.with([](const AppConfig& c) {
    std::vector<std::string> out;
    for (const RepoEntry& r : c.repos)
      if (!r.ai) out.push_back(r.id);
    return out;
  });
  std::atomic<std::size_t> classified{0};
  run_in_slots(ids.size(), kAnalysesInFlight, [&](std::size_t i) {
    // The list was taken at the start; a repository removed or classified since is left alone.
    const std::optional<RepoEntry> repo = state.find_repo(ids[i]);
    if (!repo || repo->ai) return;
    // Atomic because several slots count at once. Failures add nothing: of five ids, one removed
    // meanwhile and one failing leave 3 in the toast.
    if (analyze_repository(state, ids[i])) ++classified;
  });
  emit_toast(state, "success",
             fmt::format(fmt::runtime(pick_text("KI-Einordnung abgeschlossen: {} Repositories",
                                                "AI classification done: {} repositories")),
                         classified.load()));
}

AutoAnalysis automatic_analysis() {
  // Copies of the returned hook share this queue and its limit. Another call of this function
  // makes a separate queue that counts its own tasks.
  auto queue = std::make_shared<AutoQueue>();
  return [queue](EngineState& state, const std::string& id) { queue->push(state, id); };
}

}  // namespace kestrin
