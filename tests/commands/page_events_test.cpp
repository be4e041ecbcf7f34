// The events to the page through a recording sink: what each emitting
// operation sends, in which order, and the payload forms.
#include "commands/page_events.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "model/text.hpp"
#include "support/engine_fixture.hpp"

namespace kestrin {
namespace {
using namespace std::chrono;
using nlohmann::json;

std::vector<std::string> names(const std::vector<test::RecordedEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name);
  return out;
}

class PageEventsTest : public test::EngineFixture {
 protected:
  // The repository made from "Octo" and "app" is listed under the id "octo/app#main". The letter
  // case check below depends on that lower-cased id.
  void SetUp() override {
    AppConfig c;
    c.settings.backup_dir = backup();
    c.repos = {test::make_repo("Octo", "app")};
    start(std::move(c));
  }
};

TEST_F(PageEventsTest, RepoUpdatedOrRemoved) {
  struct Case {
    const char* name;
    std::function<void()> act;
    std::vector<std::string> events;
    std::string payload;  // of the last event; empty: not compared
  } cases[] = {
      {"an idle activity still sends the view",
       [&] { state->set_repo_activity("octo/app#main", RepoIdle{}); },
       {"repo-updated"},
       ""},
      {"a removed id gives only repo-removed",
       [&] { emit_repo_updated(*state, "gone/\"x\""); },
       {"repo-removed"},
       R"("gone/\"x\"")"},
      {"the id is compared with its letter case",
       [&] { state->set_repo_activity("Octo/App#main", RepoQueued{}); },
       {"repo-removed"},
       R"("Octo/App#main")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink.clear();
    c.act();
    const auto events = sink.events();
    EXPECT_EQ(names(events), c.events);
    // A failed EXPECT_EQ lets the test go on, so the list can still be empty here, and calling
    // back() on it would be undefined behaviour.
    if (!c.payload.empty() && !events.empty()) EXPECT_EQ(events.back().payload, c.payload);
  }
  sink.clear();
  emit_repo_updated(*state, "octo/app#main");
  ASSERT_EQ(sink.count("repo-updated"), 1u);
  const json view = sink.events()[0].json();
  EXPECT_EQ(view["id"], "octo/app#main");
  EXPECT_EQ(view["status"], "missing");
}

// A view is built from a copy outside the state lock; a removal meanwhile must not be overtaken by it, or
// the removed row comes back until the next snapshot.
TEST_F(PageEventsTest, AViewBuiltBeforeARemovalDoesNotFollowIt) {
  const std::string id = "octo/app#main";
  // The mark is taken while the repository is still listed, as for a view whose building has just
  // begun. The removal that follows makes it stale, so send_repo_view drops the "{}" and only
  // repo-removed arrives.
  const std::uint64_t mark = repo_removal_mark(*state, id);
  state->config.with([&](AppConfig& c) { c.repos.clear(); });
  emit_repo_removed(*state, id);
  send_repo_view(*state, id, mark, "{}");
  EXPECT_EQ(names(sink.events()), std::vector<std::string>{"repo-removed"});

  // Listed again: its views go out again.
  state->config.with([&](AppConfig& c) { c.repos = {test::make_repo("Octo", "app")}; });
  // The removal holds back only views begun before it. This call starts after the repository is
  // back, so it gets through.
  state->repo_updated(id);
  EXPECT_EQ(names(sink.events()), (std::vector<std::string>{"repo-removed", "repo-updated"}));

  // The same with the views built on another thread while the repository goes and comes.
  for (int round = 0; round < 100; ++round) {
    sink.clear();
    // Once the entry is gone, these calls can send repo-removed themselves, as the table above
    // shows for an unlisted id. A round may therefore record several removals, the first of them
    // from this thread.
    std::thread views([&] {
      for (int i = 0; i < 20; ++i) state->repo_updated(id);
    });
    // The entry leaves the list before the removal is announced. The other way round, a view could
    // still be built from the listed entry after the announcement.
    state->config.with([&](AppConfig& c) { c.repos.clear(); });
    emit_repo_removed(*state, id);
    // After the join this thread sends nothing more, so the events read next are complete and no
    // view spills into the next round.
    views.join();
    const auto events = names(sink.events());
    // Counting starts at the earliest removal; starting at a later one would miss a view sent
    // between the two.
    const auto removed = std::find(events.begin(), events.end(), "repo-removed");
    ASSERT_NE(removed, events.end());
    // Whatever came after the removal says the repository is gone.
    EXPECT_EQ(std::count(removed, events.end(), "repo-updated"), 0) << round;
    state->config.with([&](AppConfig& c) { c.repos = {test::make_repo("Octo", "app")}; });
  }
}

TEST_F(PageEventsTest, RunStateComesBeforeNextCheck) {
  const Timestamp t0 = sys_days{2026y / January / 1} + 500ms;
  struct Case {
    const char* name;
    bool auto_check;
    std::optional<Timestamp> last_full_check;
    std::string next_check;
  } cases[] = {
      {"automatic checks off", false, t0, "null"},
      {"interval after the last full check", true, t0, R"("2026-01-02T00:00:00.500Z")"},
  };
  state->run.with([&](RunState& r) {
    r = {true, 4, 1, "manual", t0, false};
    return 0;
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With 24 hours added, 00:00:00.500 on 1 January becomes 00:00:00.500 on 2 January; the half
    // second shows that milliseconds survive. With automatic checks off the payload is null even
    // though a last check is set.
    state->config.with([&](AppConfig& a) {
      a.settings.auto_check = c.auto_check;
      a.settings.last_full_check = c.last_full_check;
      a.settings.interval_hours = 24;
    });
    sink.clear();
    emit_run_state(*state);
    const auto events = sink.events();
    ASSERT_EQ(names(events), (std::vector<std::string>{"run-state", "next-check"}));
    EXPECT_EQ(
        events[0].payload,
        R"({"running":true,"total":4,"done":1,"trigger":"manual","startedAt":"2026-01-01T00:00:00.500Z",)"
        R"("cancelling":false})");
    EXPECT_EQ(events[1].payload, c.next_check);
  }
}

// The payloads are compared as raw text, because parsing them would hide the key order: activity
// before id, then received, speed and total inside. An unknown total and a NaN speed, which JSON
// has no number for, are both written as null.
TEST_F(PageEventsTest, FreeObjectPayloadsKeepTheirKeysAlphabetical) {
  emit_toast(*state, "success", "3 Repositories aktualisiert");
  emit_repo_progress(*state, "octo/app#main", RepoDownloading{1024, std::nullopt, 512.5});
  emit_repo_progress(*state, "octo/app#main",
                     RepoDownloading{0, 2048, std::numeric_limits<double>::quiet_NaN()});
  const auto events = sink.events();
  ASSERT_EQ(names(events), (std::vector<std::string>{"toast", "repo-progress", "repo-progress"}));
  EXPECT_EQ(events[0].payload, R"({"kind":"success","text":"3 Repositories aktualisiert"})");
  EXPECT_EQ(
      events[1].payload,
      R"({"activity":{"kind":"downloading","received":1024,"speed":512.5,"total":null},"id":"octo/app#main"})");
  EXPECT_EQ(
      events[2].payload,
      R"({"activity":{"kind":"downloading","received":0,"speed":null,"total":2048},"id":"octo/app#main"})");
}

TEST_F(PageEventsTest, LogEntriesAreWrittenByTheSharedWriter) {
  write_log(*state, "warn", "Netz weg \xff", "Octo/app");
  write_log(*state, "info", "Start");
  const auto logs = sink.named("log");
  ASSERT_EQ(logs.size(), 2u);
  // The byte \xff cannot occur in valid UTF-8, so it arrives as U+FFFD, the bytes ef bf bd. Those
  // need an ordinary literal between the raw ones, since raw strings do not process escapes.
  EXPECT_EQ(logs[0].payload, R"({"time":"2026-01-01T01:00:00+01:00","level":"warn","message":"Netz weg )"
                             "\xef\xbf\xbd"
                             R"(","repo":"Octo/app"})");
  EXPECT_EQ(logs[1].payload,
            R"({"time":"2026-01-01T01:00:00+01:00","level":"info","message":"Start","repo":null})");
}

TEST_F(PageEventsTest, SnapshotAndTooltipShareOneBuild) {
  state->config.with([&](AppConfig& a) {
    RepoEntry failed = test::make_repo("Octo", "broken");
    // The error puts this entry under "1 Fehler" and not under the updates as well, so the two
    // repositories give one of each.
    failed.remote.error = "Nicht gefunden";
    a.repos.push_back(failed);
  });
  emit_snapshot(*state);
  ASSERT_EQ(sink.count("snapshot"), 1u);
  EXPECT_EQ(sink.named("snapshot")[0].json()["repos"].size(), 2u);
  EXPECT_EQ(desktop.tooltip(), "Kestrin \u2013 2 Repositories \u00B7 1 mit Update \u00B7 1 Fehler");
}

class ThrowingSink final : public EventSink {
 public:
  void emit(const std::string&, std::string) override { throw std::runtime_error("window gone"); }
};

TEST_F(PageEventsTest, AFailedSendIsDroppedAndTheTooltipStillFollows) {
  ThrowingSink broken;
  AppPaths p = state->paths();
  AppConfig c;
  c.repos = {test::make_repo("Octo", "app")};
  // The sink is declared before this engine and so outlives it. The desktop is the fixture's,
  // which is why the tooltip can be read there afterwards.
  EngineState other(p, std::move(c), {broken, desktop, store, clock}, HttpClient::create().value());
  connect_page_events(other);
  // An exception escaping from any of these three calls would fail the test.
  other.set_repo_activity("octo/app#main", RepoChecking{});
  emit_run_state(other);
  emit_snapshot(other);
  EXPECT_EQ(desktop.tooltip(), "Kestrin \u2013 1 Repositories \u00B7 1 mit Update");
}

TEST(TrayTooltip, CountsByStatusInTheCurrentLanguage) {
  auto views = [](std::vector<std::string> statuses) {
    std::vector<RepoView> out;
    for (auto& s : statuses) out.push_back(RepoView{.status = s});
    return out;
  };
  // An error counts as a failure, outdated and missing count as updates, so two outdated and one
  // missing give 3. The "all up to date" ending needs at least one repository and neither failures
  // nor updates.
  struct Case {
    std::vector<std::string> statuses;
    bool english;
    std::string text;
  } cases[] = {
      {{}, false, "Kestrin \u2013 0 Repositories"},
      {{}, true, "Kestrin \u2013 0 repositories"},
      {{"error"}, false, "Kestrin \u2013 1 Repositories \u00B7 1 Fehler"},
      {{"error"}, true, "Kestrin \u2013 1 repositories \u00B7 1 failed"},
      {{"outdated", "missing", "outdated", "current"},
       false,
       "Kestrin \u2013 4 Repositories \u00B7 3 mit Update"},
      {{"current", "seen", "unknown"}, true, "Kestrin \u2013 3 repositories \u00B7 all up to date"},
      {{"outdated", "outdated", "missing"}, true, "Kestrin \u2013 3 repositories \u00B7 3 with updates"},
      {{"error", "missing", "current"},
       false,
       "Kestrin \u2013 3 Repositories \u00B7 1 mit Update \u00B7 1 Fehler"},
  };
  // The language outlives this test, so the old value is put back for whatever runs next.
  const bool before = ui_english();
  for (const auto& c : cases) {
    set_ui_english(c.english);
    EXPECT_EQ(tray_tooltip_text(views(c.statuses)), c.text);
  }
  set_ui_english(before);
}

}  // namespace
}  // namespace kestrin
