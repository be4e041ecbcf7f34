#pragma once
// The desktop program under load, for its stress test and the longer benchmark run: a stand-in AI service
// whose answers fail and are retried, a state file of many repositories, and a script for the program's own
// page that keeps the page and the core busy together.
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "support/fake_server.hpp"

namespace kestrin::test {

// The AI vendor's Messages requests answered on a fake server, the process's network pointed at it; every
// other request (the forges) gets 404. Repository "repository-N" is answered by the pattern N % 3, each
// attempt of its analysis by the next reply of the pattern: 0 429, 429, 429 (fails after two waits), 1 529,
// 529 and then a classification titled "Titel repository-N", 2 500, 500, 500 (fails). An analysis takes
// some 12 s of the program's waits between attempts either way.
class StressAiService {
 public:
  StressAiService();

 private:
  FakeReply reply(const FakeRequest& request);

  FakeServer server_;
  FakeNetwork network_{server_};
  std::mutex mu_;
  std::map<std::string, int> attempts_;  // by repository name
};

// Whether the analysis of repository "repository-N" ends with a classification.
inline bool stress_analysis_succeeds(int n) { return n % 3 == 1; }

// `repos` repositories "owner{N % 50}/repository-N" as a state file lists them, each with a description.
nlohmann::json many_repos(int repos);

// A state file of `repos` repositories "owner{N % 50}/repository-N", with the AI key set and no automatic
// checks: the page script starts the runs.
nlohmann::json stress_config(int repos, const std::filesystem::path& backups);

// The page script, run in the program's own page: rounds of a long command while the page sends nothing
// else (an analysis through the service's retries), then everything at once (a check run over the list
// streaming events while analyses clicked on rows answer on workers, the detail drawer opened and closed,
// a setting switched in the settings dialog, snapshots and logs asked for), until `seconds` have passed and
// at least `min_rounds` rounds are done. Its result: {rounds, runs, events, quiet: [{id, ms, answer}],
// clicked, drawers, saves, calls, failed, repos, classified, timeline: [[ms, what(, value), events so far]]}.
std::string stress_page_script(int seconds, int min_rounds);

}  // namespace kestrin::test
