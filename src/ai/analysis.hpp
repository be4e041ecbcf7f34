#pragma once
// The one entry to the classification of a repository, for the command, for every repository without one,
// and for the automatic analysis after a new snapshot: it gathers what the prompt needs (the repository's
// facts, the top level and README of its newest snapshot, else a README from the forge), has the model
// classify it, stores the result, saves, logs and tells the page. Each analysis runs on the thread of its
// caller's task, the ZIP reading included.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine_state.hpp"
#include "model/ai_info.hpp"
#include "model/result.hpp"

namespace kestrin {

// The most analyses one run over the unclassified repositories keeps in flight, and the most automatic
// analyses at a time: more would mostly meet the vendor's rate limit.
inline constexpr std::size_t kAnalysesInFlight = 2;

// README names tried on the forge when no snapshot gave one, in this order.
inline constexpr std::array<std::string_view, 6> kForgeReadmeNames{"README.md", "readme.md",  "Readme.md",
                                                                   "README",    "README.rst", "README.txt"};

// The address of one file of the repository at `commit`: GitHub's raw file host for the public GitHub
// host, else the GitLab form on the repository's own host. Each segment is percent-encoded.
std::string forge_raw_file_url(const RepoEntry& repo, std::string_view commit, std::string_view file);

struct ForgeReadme {
  std::string name;
  std::string text;  // at most kReadmeMaxBytes of the reply, as UTF-8 (ill-formed sequences as U+FFFD)
};
// Tries kForgeReadmeNames in order; the first 2xx reply gives the README. Silent: a failed request, an
// unreadable body or an HTML page (a sign-in page of a private project) ends the search without one.
std::optional<ForgeReadme> fetch_forge_readme(HttpClient& client, const RepoEntry& repo,
                                              std::string_view commit);

// Classifies the repository and stores the result; gives the stored AiInfo or the finished failure text.
// Blocking; call on a task with no lock of the state held.
Result<AiInfo> analyze_repository(EngineState& state, const std::string& id);

// Every repository without classification, at most kAnalysesInFlight at once; a repository removed or
// classified meanwhile is skipped at its turn. Ends with a toast naming how many were classified.
void ai_analyze_missing_task(EngineState& state);

// What the engine is handed to analyse a repository after its new snapshot (EngineState::set_auto_analysis).
// It queues the id (once while it waits or runs) and returns at once; at most kAnalysesInFlight run at a
// time, on tasks of the engine. At its turn an id is dropped quietly unless automatic analysis is on, a key
// is set and the repository still has no classification.
AutoAnalysis automatic_analysis();

}  // namespace kestrin
