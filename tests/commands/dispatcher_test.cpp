/*
 * Checks how a dispatcher finds a command by name, reads its arguments, runs it on the calling
 * thread or on a task, and delivers one answer. Most tests use a small table of commands that
 * return what they read, so that each argument type and its error text can be compared exactly.
 * Answers are collected with the thread they came on, which shows where a command ran. Further
 * tests cover the responder alone, the refusal of double names, and the agreement between the
 * program's real table and its list of command names.
 */
#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "commands/command_names.hpp"
#include "commands/command_table.hpp"
#include "engine/task_runner.hpp"
#include "model/text.hpp"
#include "support/patience.hpp"
#include "support/recording_desktop.hpp"
#include "support/recording_sink.hpp"

namespace kestrin {

namespace {
// A record with one required and one optional field, enough to show a missing field, a default and
// an unknown key.
struct Label {
  std::string name;
  bool shown = true;
};
}  // namespace

// A specialization has to stand in the namespace of its template or one around it, which is why
// the unnamed namespace is closed here and opened again below.
template <>
struct JsonRecord<Label> {
  // Error texts use this name, as in "expected struct Label".
  static constexpr std::string_view name = "Label";
  // If shown is missing it keeps the initial value true of the struct; a missing name makes the
  // whole record unreadable.
  static constexpr auto fields = std::tuple{
      field("name", &Label::name).required(),
      field("shown", &Label::shown),
  };
};

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Every answer a call got, and the thread it came on.
struct Answers {
  std::mutex mu;
  std::vector<CommandResult> results;
  // Filled together with results, so the same index belongs to the same answer.
  std::vector<std::thread::id> threads;

  // The responder keeps a pointer to this object, so the object must live until the call is
  // answered or dropped.
  Responder responder() {
    return Responder([this](CommandResult r) {
      std::lock_guard lock(mu);
      results.push_back(std::move(r));
      threads.push_back(std::this_thread::get_id());
    });
  }
};

// A text comes back in quotes because the value is written as JSON: a gives "a".
template <class T>
CommandResult answer_or_fail(const Result<T>& r) {
  if (!r) return fail(r.error());
  return json(*r).dump();
}

// The compiler prefers this more specialized overload for optional values. A missing argument is
// then the answer null and not a failure.
template <class T>
CommandResult answer_or_fail(const Result<std::optional<T>>& r) {
  if (!r) return fail(r.error());
  return *r ? json(**r).dump() : "null";
}

// Small commands that read one argument of each kind and answer what they read.
CommandTable test_table() {
  CommandTable t;
  t.add("echo", CommandKind::ui, [](CommandContext& c) { return answer_or_fail(c.args.text("value")); });
  t.add("maybe_text", CommandKind::ui,
        [](CommandContext& c) { return answer_or_fail(c.args.text_or_null("id")); });
  t.add("flag", CommandKind::ui, [](CommandContext& c) { return answer_or_fail(c.args.flag("on")); });
  t.add("maybe_flag", CommandKind::ui,
        [](CommandContext& c) { return answer_or_fail(c.args.flag_or_null("start")); });
  t.add("count", CommandKind::ui, [](CommandContext& c) { return answer_or_fail(c.args.number("keep")); });
  t.add("list", CommandKind::ui, [](CommandContext& c) { return answer_or_fail(c.args.texts("ids")); });
  t.add("label", CommandKind::ui, [](CommandContext& c) -> CommandResult {
    auto l = c.args.record<Label>("label");
    if (!l) return fail(l.error());
    return json_answer(*l);
  });
  // Two layers are opened here: the result says whether the argument could be read, the optional
  // inside it whether there was one.
  t.add("maybe_label", CommandKind::ui, [](CommandContext& c) -> CommandResult {
    auto l = c.args.record_or_null<Label>("label");
    if (!l) return fail(l.error());
    return *l ? json_answer(**l) : null_answer();
  });
  // Reads in order: the first unreadable argument is the one reported.
  t.add("pair", CommandKind::ui, [](CommandContext& c) -> CommandResult {
    auto id = c.args.text("id");
    if (!id) return fail(id.error());
    auto force = c.args.flag("force");
    if (!force) return fail(force.error());
    return json({*id, *force}).dump();
  });
  // The cases pass a text under the key engine and still expect null, so a value the caller sends
  // under this name does not reach the command.
  t.add("engine_arg", CommandKind::ui,
        [](CommandContext& c) { return answer_or_fail(c.args.text_or_null("engine")); });
  t.add("fails", CommandKind::ui, [](CommandContext&) -> CommandResult {
    return fail(pick_text("Das ging schief.", "That went wrong."));
  });
  t.add("throws", CommandKind::ui, [](CommandContext&) -> CommandResult { throw std::runtime_error("x"); });
  t.add("task_echo", CommandKind::task,
        [](CommandContext& c) { return answer_or_fail(c.args.text("value")); });
  // The thrown value is an int, so handling only std::exception would let it escape from the task.
  t.add("task_throws", CommandKind::task, [](CommandContext&) -> CommandResult { throw 7; });
  return t;
}

class DispatcherTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Tasks may still use the sink and the desktop, so they have to end before the members are
    // destroyed.
    EXPECT_TRUE(runner.wait_idle(test::kPatience));
    set_ui_english(false);
  }

  // Dispatches one call and waits for every task; the call must have been answered exactly once.
  CommandResult call(const Dispatcher& d, std::string_view command, const std::string& args_json,
                     std::thread::id* answered_on = nullptr) {
    Answers answers;
    d.dispatch(command, json::parse(args_json), answers.responder());
    // A UI command has answered by now, but a task may still hold the responder, which points to
    // answers on this stack frame.
    EXPECT_TRUE(runner.wait_idle(test::kPatience));
    std::lock_guard lock(answers.mu);
    EXPECT_EQ(answers.results.size(), 1u) << command << " " << args_json;
    // Returning here keeps threads[0] and results[0] from being read when there is no answer, and
    // makes a second answer visible as a failure.
    if (answers.results.size() != 1) return fail(std::string("not answered once"));
    if (answered_on) *answered_on = answers.threads[0];
    return answers.results[0];
  }

  test::RecordingDesktop desktop;
  test::RecordingSink sink;
  TaskRunner runner;
  // There is no engine behind these services. That works only as long as the commands called here
  // do not touch it.
  CommandServices services{nullptr, &desktop, &sink, &runner};
};

struct Case {
  std::string command;
  std::string args;
  std::string answer;  // compact JSON, or the failure text when `fails`
  bool fails = false;
};

TEST_F(DispatcherTest, ReadsArgumentsByKindAndAnswersOnce) {
  const std::string lead_on = "invalid args `on` for command `flag`: ";
  const std::string lead_keep = "invalid args `keep` for command `count`: ";
  // Some rules are easy to miss. Arguments that are null count as an object without keys, and
  // unknown keys are ignored, so Value does not stand in for value. The number must fit 32 bits:
  // 4294967295 passes, while 4294967296 and -1 are whole numbers out of range and give "invalid
  // value", and 1.5 gives "invalid type". A missing argument is a "missing required key", a
  // missing part of a record a "missing field". Command names must match exactly, including case
  // and a trailing blank.
  const std::vector<Case> cases = {
      {"echo", R"({"value":"a"})", R"("a")"},
      {"echo", R"({"value":"a","extra":[1,{"x":null}],"Value":3})", R"("a")"},
      {"echo", R"({})", "invalid args `value` for command `echo`: command echo missing required key value",
       true},
      {"echo", "null", "invalid args `value` for command `echo`: command echo missing required key value",
       true},
      {"echo", R"({"value":null})",
       "invalid args `value` for command `echo`: invalid type: null, expected a string", true},
      {"echo", R"({"value":5})",
       "invalid args `value` for command `echo`: invalid type: integer `5`, expected a string", true},
      {"maybe_text", R"({})", "null"},
      {"maybe_text", R"({"id":null})", "null"},
      {"maybe_text", R"({"id":"r"})", R"("r")"},
      {"maybe_text", R"({"id":false})",
       "invalid args `id` for command `maybe_text`: invalid type: boolean `false`, expected a string", true},
      {"flag", R"({"on":true})", "true"},
      {"flag", R"({"on":"true"})", lead_on + R"(invalid type: string "true", expected a boolean)", true},
      {"flag", R"({"on":1})", lead_on + "invalid type: integer `1`, expected a boolean", true},
      {"flag", R"({"on":null})", lead_on + "invalid type: null, expected a boolean", true},
      {"flag", R"({})", lead_on + "command flag missing required key on", true},
      {"maybe_flag", R"({})", "null"},
      {"maybe_flag", R"({"start":null})", "null"},
      {"maybe_flag", R"({"start":false})", "false"},
      {"count", R"({"keep":0})", "0"},
      {"count", R"({"keep":4294967295})", "4294967295"},
      {"count", R"({"keep":-1})", lead_keep + "invalid value: integer `-1`, expected u32", true},
      {"count", R"({"keep":1.5})", lead_keep + "invalid type: floating point `1.5`, expected u32", true},
      {"count", R"({"keep":4294967296})", lead_keep + "invalid value: integer `4294967296`, expected u32",
       true},
      {"count", R"({"keep":"3"})", lead_keep + R"(invalid type: string "3", expected u32)", true},
      {"list", R"({"ids":[]})", "[]"},
      {"list", R"({"ids":["a","b"]})", R"(["a","b"])"},
      {"list", R"({"ids":["a",1]})",
       "invalid args `ids` for command `list`: invalid type: integer `1`, expected a string", true},
      {"list", R"({"ids":"a"})",
       R"(invalid args `ids` for command `list`: invalid type: string "a", expected a sequence)", true},
      {"label", R"({"label":{"name":"n","other":1}})", R"({"name":"n","shown":true})"},
      {"label", R"({"label":{"shown":false}})",
       "invalid args `label` for command `label`: missing field `name`", true},
      {"label", R"({"label":"n"})",
       R"(invalid args `label` for command `label`: invalid type: string "n", expected struct Label)", true},
      {"maybe_label", R"({})", "null"},
      {"maybe_label", R"({"label":null})", "null"},
      {"maybe_label", R"({"label":{"name":"m","shown":false}})", R"({"name":"m","shown":false})"},
      {"pair", R"({"force":"no"})",
       "invalid args `id` for command `pair`: command pair missing required key id", true},
      {"pair", R"({"id":"r","force":"no"})",
       R"(invalid args `force` for command `pair`: invalid type: string "no", expected a boolean)", true},
      {"pair", R"({"id":"r","force":true})", R"(["r",true])"},
      {"engine_arg", R"({"engine":"from the page"})", "null"},
      {"fails", R"({})", "Das ging schief.", true},
      {"throws", R"({})", "Der Befehl ist unerwartet fehlgeschlagen.", true},
      {"task_echo", R"({"value":"t"})", R"("t")"},
      {"task_echo", R"({})",
       "invalid args `value` for command `task_echo`: command task_echo missing required key value", true},
      {"task_throws", R"({})", "Der Befehl ist unerwartet fehlgeschlagen.", true},
      {"Echo", R"({"value":"a"})", "Unbekannter Befehl: Echo", true},
      {"echo ", R"({"value":"a"})", "Unbekannter Befehl: echo ", true},
      {"ech", R"({"value":"a"})", "Unbekannter Befehl: ech", true},
      {"", R"({})", "Unbekannter Befehl: ", true},
  };
  const Dispatcher d(test_table(), services);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    // The same dispatcher serves all cases, so a failing or throwing command must not disturb the
    // ones after it.
    CommandResult r = call(d, c.command, c.args);
    if (c.fails) {
      ASSERT_FALSE(r.ok()) << r.value();
      EXPECT_EQ(r.error(), c.answer);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r.value(), c.answer);
    }
  }
}

TEST_F(DispatcherTest, FailureTextsFollowTheLanguageOfTheMoment) {
  const Dispatcher d(test_table(), services);
  // The language changes after the dispatcher and its table were built, so the texts have to be
  // chosen when a call fails and not in advance.
  set_ui_english(true);
  EXPECT_EQ(call(d, "nope", "{}").error(), "Unknown command: nope");
  EXPECT_EQ(call(d, "fails", "{}").error(), "That went wrong.");
  EXPECT_EQ(call(d, "throws", "{}").error(), "The command failed unexpectedly.");
  EXPECT_EQ(call(d, "task_throws", "{}").error(), "The command failed unexpectedly.");
}

// A task command is taken over by a task even when its argument is missing, and fails from there.
TEST_F(DispatcherTest, TaskCommandsReadAndAnswerOnTheirTask) {
  const Dispatcher d(test_table(), services);
  std::thread::id on;
  EXPECT_EQ(call(d, "task_echo", "{}", &on).error(),
            "invalid args `value` for command `task_echo`: command task_echo missing required key value");
  // The missing argument is noticed inside the command body, which for this kind runs on the
  // task's thread, so the failure comes from there too.
  EXPECT_NE(on, std::this_thread::get_id());
  EXPECT_TRUE(call(d, "echo", "{}", &on).error().starts_with("invalid args `value`"));
  // The same error in a UI command arrives on the caller's thread, before dispatch returns.
  EXPECT_EQ(on, std::this_thread::get_id());
}

// A task body may block for long; the call returns at once and the answer comes when the body ends. A UI +
// task command answers at once while the work it started still runs.
TEST_F(DispatcherTest, TasksDoNotHoldUpTheCaller) {
  // Both the command body and the spawned work stop at this latch. Were either run on the calling
  // thread, dispatch would not return and the latch would never be released.
  std::latch release(1);
  CommandTable t;
  t.add("waits", CommandKind::task, [&](CommandContext&) -> CommandResult {
    release.wait();
    return null_answer();
  });
  t.add("starts", CommandKind::ui_task, [&](CommandContext& c) -> CommandResult {
    // The body only hands the work over and returns, so its answer does not depend on when that
    // work ends.
    c.tasks().spawn([&] { release.wait(); });
    return std::string("true");
  });
  const Dispatcher d(std::move(t), services);

  Answers waits, starts;
  d.dispatch("waits", json::object(), waits.responder());
  d.dispatch("starts", json::object(), starts.responder());
  {
    std::lock_guard lock(starts.mu);
    // No wait comes before this check: the answer must already be there when dispatch returns.
    ASSERT_EQ(starts.results.size(), 1u);
    EXPECT_EQ(starts.results[0].value(), "true");
  }
  // The two are the body of waits and the work spawned by starts, both held by the latch.
  EXPECT_EQ(runner.live(), 2u);
  {
    std::lock_guard lock(waits.mu);
    EXPECT_TRUE(waits.results.empty());
  }
  release.count_down();
  // Both tasks refer to the latch and the first also to waits, so they must end before these go
  // out of scope.
  ASSERT_TRUE(runner.wait_idle(test::kPatience));
  std::lock_guard lock(waits.mu);
  ASSERT_EQ(waits.results.size(), 1u);
  EXPECT_EQ(waits.results[0].value(), "null");
}

TEST(Responder, AnswersOnceAndFailsWhenDroppedUnanswered) {
  std::vector<CommandResult> got;
  auto record = [&](CommandResult r) { got.push_back(std::move(r)); };
  {
    Responder r(record);
    std::move(r).answer("1");
    // std::move is only a cast here, so r is still the same object and can be asked again. The two
    // later attempts are ignored without an error.
    EXPECT_TRUE(r.answered());
    std::move(r).fail("second");
    std::move(r).answer("2");
    // A real move carries the answered state along, so neither the new object's answer nor the end
    // of the block produces a second result.
    Responder moved(std::move(r));
    std::move(moved).answer("3");
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].value(), "1");

  got.clear();
  {
    Responder r(record);
    // Here the duty to answer moves too. At the end of the block the new object reports the
    // failure and the emptied r stays silent, which makes one result and not two.
    Responder moved(std::move(r));
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].error(), unexpected_failure_text());

  // A shell that cannot deliver the answer does not make the call answered again or escape.
  int calls = 0;
  Responder throwing([&](CommandResult) {
    // Counted before the throw, so a second delivery attempt would show as 2.
    ++calls;
    throw std::runtime_error("gone");
  });
  std::move(throwing).answer("null");
  EXPECT_EQ(calls, 1);
}

TEST(CommandTable, RefusesANameGivenTwice) {
  CommandTable t;
  t.add("a", CommandKind::ui, {});
  // The name alone decides: a different kind does not make it a new command, and the refused call
  // leaves the table as it was.
  EXPECT_THROW(t.add("a", CommandKind::task, {}), std::logic_error);
  EXPECT_EQ(t.names(), std::vector<std::string>{"a"});
}

TEST(CommandNames, ListsEachCommandOnce) {
  std::set<std::string_view> names;
  // insert reports false for a name already in the set, so a repeated name is printed by the
  // failing check.
  for (const auto& c : kCommandNames) EXPECT_TRUE(names.insert(c.name).second) << c.name;
  // The count must be changed along with kCommandNames whenever a command is added or removed.
  EXPECT_EQ(names.size(), 82u);
}

// Registered commands come with the issues that build them; each must be a listed name of the listed kind.
TEST(CommandNames, EveryRegisteredCommandIsListedWithItsKind) {
  const CommandTable table =
      make_command_table({.get_snapshot = [](CommandContext&) { return null_answer(); }});
  // The check goes one way: a registered command must be listed, but a listed one need not be
  // registered.
  for (const std::string& name : table.names()) {
    auto listed = std::find_if(kCommandNames.begin(), kCommandNames.end(),
                               [&](const CommandName& c) { return c.name == name; });
    // This stops the test before listed is dereferenced, which must not happen with the end
    // iterator.
    ASSERT_NE(listed, kCommandNames.end()) << name << " is not a page command";
    EXPECT_EQ(table.find(name)->kind, listed->kind) << name;
  }
}

TEST_F(DispatcherTest, GetSnapshotAnswersWhatItsBodyBuilds) {
  int built = 0;
  // The snapshot's body is passed in when the table is made, so this test can give its own and
  // needs no engine.
  const Dispatcher d(make_command_table({.get_snapshot = [&](CommandContext& c) -> CommandResult {
                       ++built;
                       // The context must hand out the very sink given in the services, so the
                       // addresses are compared.
                       EXPECT_EQ(&c.events(), &sink);
                       return std::string(R"({"repos":[]})");
                     }}),
                     services);
  std::thread::id on;
  CommandResult r = call(d, "get_snapshot", R"({"unused":true})", &on);
  ASSERT_TRUE(r.ok()) << r.error();
  // The text of the body becomes the answer as it is, without being parsed or quoted again.
  EXPECT_EQ(r.value(), R"({"repos":[]})");
  EXPECT_EQ(on, std::this_thread::get_id());
  EXPECT_EQ(built, 1);
  EXPECT_EQ(call(d, "get_Snapshot", "{}").error(), "Unbekannter Befehl: get_Snapshot");
}

}  // namespace
}  // namespace kestrin
