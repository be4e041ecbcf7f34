// An account rule over a GitHub account of 1,000 repositories (10 pages of 100, every reply held back by
// 50 ms) applied to a state that already holds 1,000 other repositories: the scan adds each listed one with
// a backup on the rule's target account. Prints the scan's wall time as a ratio to the listing fetched alone
// in the same run, the state file's writes, and the bytes written as a ratio to the final file's size.
// Goals: at most 2 x the listing, at most 2 writes, at most 2 x the final size.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "commands/page_events.hpp"
#include "mirror/target_rules.hpp"
#include "model/secret_store.hpp"
#include "support/engine_fixture.hpp"
#include "support/fake_server.hpp"
#include "support/recording_desktop.hpp"
#include "support/temp_dir.hpp"
#include "wall_time.hpp"

using namespace kestrin;
using namespace std::chrono;
using bench::seconds_of;
namespace fs = std::filesystem;

namespace {

constexpr int kListed = 1000;
constexpr int kWatched = 1000;
constexpr int kPerPage = 100;
constexpr milliseconds kReplyDelay{50};

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::exit(1);
}

test::FakeReply listing_page(int page) {
  nlohmann::json items = nlohmann::json::array();
  for (int i = (page - 1) * kPerPage; i < page * kPerPage && i < kListed; ++i)
    items.push_back({{"full_name", "me/repo-" + std::to_string(i)},
                     {"owner", {{"login", "me"}}},
                     {"private", false},
                     {"fork", false},
                     {"archived", false},
                     {"description", "Repository number " + std::to_string(i)},
                     {"pushed_at", "2026-01-01T00:00:00Z"},
                     {"size", 100 + i}});
  test::FakeReply reply = test::FakeReply::json(items.dump());
  if (page * kPerPage < kListed)
    reply.header("Link",
                 "<https://api.github.com/user/repos?page=" + std::to_string(page + 1) + ">; rel=\"next\"");
  reply.delay = kReplyDelay;
  return reply;
}

}  // namespace

int main() {
  test::TempDir dir;
  test::FakeServer server;
  test::FakeNetwork net(server);
  server.on(
      "GET", "/user/repos*",
      [](const test::FakeRequest& r) {
        const std::string& target = r.target;
        const std::size_t at = target.rfind("&page=");
        return listing_page(at == std::string::npos ? 1 : std::stoi(target.substr(at + 6)));
      },
      "api.github.com");

  AppConfig config;
  config.settings.accounts = {
      test::make_account("github.com:me", ForgeKind::github, "github.com", Secret::of("token")),
      test::make_account("gitlab.com:me", ForgeKind::gitlab, "gitlab.com", Secret::of("token"))};
  Rule rule;
  rule.id = "r1";
  rule.source_account = "github.com:me";
  rule.target_account = "gitlab.com:me";
  config.settings.rules = {rule};
  for (int i = 0; i < kWatched; ++i) {
    RepoEntry r;
    r.owner = "octo";
    r.name = "watched-" + std::to_string(i);
    r.id = "octo/" + r.name;
    r.added_at = system_clock::now();
    config.repos.push_back(std::move(r));
  }
  const AppPaths paths = test::sandbox_paths(dir.path());
  NullEventSink sink;
  test::RecordingDesktop desktop;
  MemorySecretStore store;
  SystemClock clock;
  auto client = HttpClient::create();
  if (!client) die("no HTTP client");
  EngineState state(paths, std::move(config), EngineServices{sink, desktop, store, clock}, *client);
  // Every added target tells the page, as in the program.
  connect_page_events(state);

  // The faster of two listings: the first also pays for the connection, which the scan then reuses.
  double listing_s = 0;
  for (int round = 0; round < 2; ++round) {
    Result<AccountListing> listing = fail(std::string());
    const double s = seconds_of([&] { listing = list_account_repositories(state, "github.com:me"); });
    if (!listing || listing->repos.size() != kListed) die("the listing alone did not read every repository");
    listing_s = round == 0 ? s : std::min(listing_s, s);
  }

  const std::uint64_t writes_before = state.state_file().files_written();
  const double scan_s = seconds_of([&] { scan_account_rules(state); });
  const std::uint64_t writes = state.state_file().files_written() - writes_before;
  const AppConfig after = state.config.copy();
  if (after.repos.size() != kWatched + kListed) die("the scan did not add every repository");
  for (std::size_t i = kWatched; i < after.repos.size(); ++i)
    if (after.repos[i].targets.size() != 1) die("a repository the scan added has no backup");
  const std::uint64_t final_size = fs::file_size(paths.config_file);
  // Each write is of the whole file, which only grows during the scan: the final size bounds every one.
  const std::uint64_t bytes = writes * final_size;

  std::printf("account rule over %d listed repositories (%d pages, +%lld ms per reply), %d already watched\n",
              kListed, kListed / kPerPage, static_cast<long long>(kReplyDelay.count()), kWatched);
  std::printf("  listing alone:     %.3f s\n", listing_s);
  std::printf("  scan:              %.3f s = %.2f x the listing (goal <= 2)\n", scan_s, scan_s / listing_s);
  std::printf("  state file writes: %llu (goal <= 2)\n", static_cast<unsigned long long>(writes));
  std::printf("  bytes written:     %llu = %.2f x the final size of %llu (goal <= 2)\n",
              static_cast<unsigned long long>(bytes), static_cast<double>(bytes) / final_size,
              static_cast<unsigned long long>(final_size));
  return 0;
}
