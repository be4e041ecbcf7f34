/*
 * Exercises the Desktop interface through RecordingDesktop, which records calls and gives scripted
 * answers. The ask_ helpers turn dialogs and the clipboard into futures, so a worker can block on
 * get() until the answer is delivered. The tests keep three dialog outcomes apart: a path, a
 * dialog closed without a choice, and a failure with text.
 */
#include "model/desktop.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/recording_desktop.hpp"
#include "support/recording_sink.hpp"

namespace kestrin {
namespace {
using namespace std::chrono_literals;

// Either switch counts at any position, but only as a whole word: "--minimize" doesn't match.
TEST(Desktop, StartedHiddenBySwitch) {
  struct Case {
    std::vector<std::string> args;
    bool hidden;
  } cases[] = {
      {{}, false}, {{"--minimized"}, true}, {{"--lang", "en", "--hidden"}, true}, {{"--minimize"}, false}};
  for (const auto& c : cases) {
    test::RecordingDesktop d(c.args);
    EXPECT_EQ(d.started_hidden(), c.hidden) << ::testing::PrintToString(c.args);
    EXPECT_EQ(d.command_line(), c.args);
  }
}

// A worker waits for a dialog the UI thread answers later; closing gives no location.
TEST(Desktop, WorkerWaitsForDialogAnsweredLater) {
  test::RecordingDesktop d;
  d.queue_dialog_answer(DialogAnswer(std::optional<std::filesystem::path>("/data/backups")));
  // The queued answer is held back until deliver_held, which stands in for a user who answers
  // later.
  d.hold_answers(true);
  std::optional<DialogAnswer> got;
  FileDialog dialog;
  dialog.title = "Wohin?";
  std::thread worker([&] { got.emplace(ask_folder(d, dialog).get()); });
  ASSERT_TRUE(test::wait_for([&] { return d.dialogs().size() == 1; }));
  // Gives a worker that wrongly didn't wait the time to fill got and fail the check.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(got);
  EXPECT_EQ(d.deliver_held(), 1u);
  // Joining first makes the worker's write to got visible here.
  worker.join();
  ASSERT_TRUE(got && got->ok());
  EXPECT_EQ(got->value(), std::filesystem::path("/data/backups"));
  EXPECT_EQ(d.dialogs()[0].dialog.title, "Wohin?");

  d.hold_answers(false);
  // With no answer queued the dialog counts as closed: the result is ok but holds no path.
  auto closed = ask_open_file(d, {}).get();
  ASSERT_TRUE(closed.ok());
  EXPECT_FALSE(closed.value());
  d.queue_dialog_answer(fail(std::string("not a local path")));
  auto failed = ask_save_file(d, {}).get();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "not a local path");
}

TEST(Desktop, ScriptedFailuresAndState) {
  test::RecordingDesktop d;
  d.set_clipboard("https://github.com/octo/demo");
  EXPECT_EQ(ask_clipboard(d).get(), "https://github.com/octo/demo");
  // The failure is returned as a value, and the failed call is still recorded, hence the count of
  // one at the end.
  d.fail("open", "no handler");
  auto opened = d.open("https://example.invalid/");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "no handler");
  ASSERT_TRUE(d.set_autostart(true).ok());
  EXPECT_EQ(d.autostart_enabled().value(), true);
  d.request_exit(0);
  EXPECT_EQ(d.exit_code(), 0);
  EXPECT_EQ(d.calls_named("open").size(), 1u);
}

}  // namespace
}  // namespace kestrin
