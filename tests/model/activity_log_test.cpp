/*
 * Writes to an ActivityLog under a fake clock and checks the three places one write reaches: the
 * text file, the in-memory list, which is newest first, and the "log" event at the sink. Local
 * times are checked against a fixed time zone, so results don't depend on the machine. Other cases
 * cover the 400-entry limit, writes from several threads, a file that can't be opened, invalid
 * UTF-8 and the size at which rotate_activity_log moves the old file aside before a log is opened.
 */
#include "model/activity_log.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/fake_clock.hpp"
#include "support/recording_sink.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kestrin {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ActivityLogTest : public test::SandboxTest {
 protected:
  void SetUp() override {
    // The POSIX sign is reversed: CET-1 means UTC+1. Summer time, UTC+2, runs from the last Sunday
    // in March to the last Sunday in October. tzset makes the C library take up the new value.
    env->set("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    tzset();
  }
  void TearDown() override {
    // The override has to go before tzset runs, or the library would keep this zone for later
    // tests. That is why env is an optional: it can be ended early.
    env.reset();
    tzset();
  }
  std::optional<test::ScopedEnv> env{std::in_place};
  test::FakeClock clock;  // 2026-01-01T00:00:00Z, 01:00 in the zone above
  test::RecordingSink sink;
};

TEST_F(ActivityLogTest, LineEntryAndEventOfOneWrite) {
  ActivityLog log(dir / "activity.log", sink, clock);
  log.write("success", "Version gespeichert", "octo/demo");
  clock.advance(250ms);
  log.write("info", "Zwei\nZeilen");

  // The line break inside the message goes into the file unescaped, so one entry can span two
  // lines. The 250 ms step doesn't show, as file times stop at seconds.
  EXPECT_EQ(dir.read("activity.log"),
            "2026-01-01 01:00:00 [success] octo/demo: Version gespeichert\n"
            "2026-01-01 01:00:00 [info] Zwei\nZeilen\n");

  auto entries = log.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message, "Zwei\nZeilen");  // newest first
  EXPECT_EQ(entries[1].repo, "octo/demo");
  EXPECT_EQ(entries[1].utc_offset_seconds, 3600);

  auto events = sink.named("log");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(
      events[0].payload,
      R"({"time":"2026-01-01T01:00:00+01:00","level":"success","message":"Version gespeichert","repo":"octo/demo"})");
  // The fraction appears only when it isn't zero, and a write without a repo gives null rather
  // than an empty string.
  EXPECT_EQ(
      events[1].payload,
      R"({"time":"2026-01-01T01:00:00.250+01:00","level":"info","message":"Zwei\nZeilen","repo":null})");
}

TEST_F(ActivityLogTest, LocalTimeFollowsTheOffsetInForce) {
  // Inputs are UTC. 10:05:09 in July becomes 12:05:09 at +02:00, while 23:30 on 31 December
  // becomes 00:30 of the next year at +01:00. The fraction takes three, six or nine digits, as
  // many as the value needs.
  struct Case {
    std::chrono::system_clock::time_point at;
    std::string line_time, json_time;
  } cases[] = {
      {std::chrono::sys_days{std::chrono::year{2026} / 7 / 1} + 10h + 5min + 9s, "2026-07-01 12:05:09",
       "2026-07-01T12:05:09+02:00"},
      {std::chrono::sys_days{std::chrono::year{2026} / 12 / 31} + 23h + 30min + 123456us,
       "2027-01-01 00:30:00", "2027-01-01T00:30:00.123456+01:00"},
      {std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 1ns, "2026-03-01 01:00:00",
       "2026-03-01T01:00:00.000000001+01:00"},
  };
  ActivityLog log(dir / "activity.log", sink, clock);
  for (const auto& c : cases) {
    clock.set(c.at);
    log.write("warn", "m");
    auto e = log.entries().front();
    EXPECT_EQ(log_file_line(e), c.line_time + " [warn] m\n");
    EXPECT_EQ(sink.events().back().json()["time"], c.json_time);
  }
}

TEST_F(ActivityLogTest, KeepsTheNewest400) {
  ActivityLog log(dir / "activity.log", sink, clock);
  // Write 401 pushes out "1", leaving "401" down to "2". The sink still gets an event for each
  // write.
  for (int i = 1; i <= 401; ++i) log.write("info", std::to_string(i));
  auto entries = log.entries();
  ASSERT_EQ(entries.size(), 400u);
  EXPECT_EQ(entries.front().message, "401");
  EXPECT_EQ(entries.back().message, "2");
  EXPECT_EQ(sink.count("log"), 401u);
}

TEST_F(ActivityLogTest, LinesOfThreadsStayWhole) {
  ActivityLog log(dir / "activity.log", sink, clock);
  // Long lines make interleaved writes likely to show up as a wrong length. Thread numbers 0 to 7
  // have one digit, so all lines are equally long, and 8 × 50 writes exactly fill the 400-entry
  // list.
  const std::string long_message(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) log.write("info", long_message, "r" + std::to_string(t));
    });
  for (auto& t : threads) t.join();
  std::istringstream file(dir.read("activity.log"));
  std::string line;
  int lines = 0;
  while (std::getline(file, line)) {
    ++lines;
    EXPECT_EQ(line.size(), std::string("2026-01-01 01:00:00 [info] r0: ").size() + long_message.size());
  }
  EXPECT_EQ(lines, 400);
  EXPECT_EQ(log.entries().size(), 400u);
}

TEST_F(ActivityLogTest, LineThatCannotReachTheFileStillReachesListAndPage) {
  // A regular file stands where the log's folder would be, so the log file can't be created.
  dir.write("blocker", "x");
  ActivityLog log(dir / "blocker" / "activity.log", sink, clock);
  log.write("error", "Speichern fehlgeschlagen");
  EXPECT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(sink.count("log"), 1u);
}

TEST_F(ActivityLogTest, InvalidUtf8ReachesThePageReplaced) {
  ActivityLog log(dir / "activity.log", sink, clock);
  // The byte 0xff never occurs in valid UTF-8. The file keeps it as written, while the event
  // carries U+FFFD, encoded as ef bf bd, in its place.
  log.write("error", "bad \xff byte");
  EXPECT_EQ(dir.read("activity.log"), "2026-01-01 01:00:00 [error] bad \xff byte\n");
  EXPECT_EQ(sink.events().back().json()["message"], "bad \xef\xbf\xbd byte");
}

TEST_F(ActivityLogTest, RotationAtStartAboveTwoMebibytes) {
  // The limit is 2 × 1024 × 1024 = 2,097,152 bytes: a file of exactly that size stays, one byte
  // more moves it. Rotation replaces the earlier old file, whose 5 bytes are the word "older".
  struct Case {
    std::size_t size;
    bool rotated;
  } cases[] = {{2'097'152, false}, {2'097'153, true}};
  for (const auto& c : cases) {
    test::TempDir data;
    const fs::path log_file = data / "activity.log";
    data.write("activity.old.log", "older");
    data.write("activity.log", std::string(c.size, 'a'));
    rotate_activity_log(log_file);
    EXPECT_EQ(fs::exists(log_file), !c.rotated) << c.size;
    EXPECT_EQ(fs::file_size(data / "activity.old.log"), c.rotated ? c.size : 5) << c.size;
    if (c.rotated) {
      ActivityLog log(log_file, sink, clock);
      log.write("info", "neu");
      EXPECT_EQ(data.read("activity.log"), "2026-01-01 01:00:00 [info] neu\n");
    }
  }
  rotate_activity_log(dir / "missing.log");  // nothing to do, nothing thrown
  EXPECT_FALSE(fs::exists(dir / "missing.old.log"));
}

}  // namespace
}  // namespace kestrin
