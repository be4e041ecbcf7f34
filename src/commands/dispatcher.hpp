#pragma once
// The page's only way into the core. The shell hands every page call here: a command name, a JSON object of
// arguments and a one-shot responder. One table maps each name to its handler and the way it runs; the
// dispatcher answers every call exactly once, also when the handler throws or its task cannot start.
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/json_record.hpp"
#include "model/result.hpp"

namespace kestrin {

class EngineState;
class Desktop;
class EventSink;
class TaskRunner;

enum class CommandKind {
  ui,       // runs on the calling (UI) thread and answers before dispatch returns
  ui_task,  // the same, and may start detached work whose outcome reaches the page only through events
  task,     // moved whole onto a task of its own: arguments are read, the body runs and answers there
};

// Success: the compact JSON text of the answer ("null" when there is none). Failure: one plain text for the
// user, in the language of the moment.
using CommandResult = Result<std::string>;

// Answers one call once. Answering consumes the responder, so a second answer is a no-op rather than a
// second reply to the page; a responder dropped unanswered fails the call with the generic text.
class Responder {
 public:
  using Callback = std::function<void(CommandResult)>;

  explicit Responder(Callback callback);
  Responder(Responder&& other) noexcept;
  Responder& operator=(Responder&&) = delete;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void settle(CommandResult result) &&;
  void answer(std::string json) && { std::move(*this).settle(std::move(json)); }
  void fail(std::string text) && { std::move(*this).settle(kestrin::fail(std::move(text))); }

  bool answered() const { return !callback_; }

 private:
  Callback callback_;
};

// The failure text of a call whose handler threw or whose task could not start.
std::string unexpected_failure_text();
// The failure text of a call whose name matches no command.
std::string unknown_command_text(std::string_view command);

// The call's JSON arguments, read by key with the kinds the page must send. Every getter fails with the text
// the page is shown: the key, the command and what was wrong. Handlers read their arguments in their
// documented order so the first unreadable one is the one reported.
class CommandArgs {
 public:
  // A call without arguments may arrive as null; anything but an object reads as having no keys.
  CommandArgs(std::string command, nlohmann::json values);

  const std::string& command() const { return command_; }

  Result<std::string> text(std::string_view key) const { return required<std::string>(key); }
  Result<std::optional<std::string>> text_or_null(std::string_view key) const {
    return optional<std::string>(key);
  }
  Result<bool> flag(std::string_view key) const { return required<bool>(key); }
  Result<std::optional<bool>> flag_or_null(std::string_view key) const { return optional<bool>(key); }
  // A non-negative integer that fits 32 bits.
  Result<std::uint32_t> number(std::string_view key) const { return required<std::uint32_t>(key); }
  Result<std::vector<std::string>> texts(std::string_view key) const {
    return required<std::vector<std::string>>(key);
  }
  // One word of an enumeration, such as "github".
  template <JsonEnumType E>
  Result<E> word(std::string_view key) const {
    return required<E>(key);
  }
  // A record read field by field with its own table.
  template <JsonRecordType T>
  Result<T> record(std::string_view key) const {
    return required<T>(key);
  }
  // A record or null; a missing key counts as null.
  template <JsonRecordType T>
  Result<std::optional<T>> record_or_null(std::string_view key) const {
    return optional<T>(key);
  }

 private:
  const nlohmann::json* find(std::string_view key) const;
  std::string missing_text(std::string_view key) const;
  std::string invalid_text(std::string_view key, std::string_view detail) const;

  template <class T>
  Result<T> required(std::string_view key) const {
    const nlohmann::json* value = find(key);
    if (!value) return kestrin::fail(missing_text(key));
    auto read = read_json_value<T>(*value);
    if (!read) return kestrin::fail(invalid_text(key, read.error()));
    return std::move(read).value();
  }

  template <class T>
  Result<std::optional<T>> optional(std::string_view key) const {
    const nlohmann::json* value = find(key);
    if (!value) return std::optional<T>();
    auto read = read_json_value<std::optional<T>>(*value);
    if (!read) return kestrin::fail(invalid_text(key, read.error()));
    return std::move(read).value();
  }

  std::string command_;
  nlohmann::json values_;
};

// What every handler can reach besides its arguments. The referents must outlive every task the
// dispatcher starts.
struct CommandServices {
  EngineState* engine = nullptr;  // none only in tests of commands that do not use it
  Desktop* desktop = nullptr;
  EventSink* events = nullptr;
  TaskRunner* tasks = nullptr;
};

struct CommandContext {
  const CommandServices& services;
  const CommandArgs& args;

  EngineState& engine() const { return *services.engine; }
  Desktop& desktop() const { return *services.desktop; }
  EventSink& events() const { return *services.events; }
  TaskRunner& tasks() const { return *services.tasks; }
};

using CommandHandler = std::function<CommandResult(CommandContext&)>;

// The compact JSON form of an answer value.
template <class T>
CommandResult json_answer(const T& value) {
  return write_json_compact(value);
}
inline CommandResult null_answer() { return std::string("null"); }

struct CommandRow {
  CommandKind kind;
  CommandHandler handler;
};

class CommandTable {
 public:
  // A name given twice is a programming error: throws std::logic_error.
  void add(std::string name, CommandKind kind, CommandHandler handler);
  // Exact, case-sensitive match.
  const CommandRow* find(std::string_view name) const;
  // Every registered name, in byte order.
  std::vector<std::string> names() const;

 private:
  std::map<std::string, CommandRow, std::less<>> rows_;
};

class Dispatcher {
 public:
  Dispatcher(CommandTable table, CommandServices services);

  // Never throws and answers the call exactly once: now for a UI command, an unknown name or a task that
  // cannot start; from the task for a task command.
  void dispatch(std::string_view command, nlohmann::json args, Responder responder) const;

  const CommandTable& table() const { return table_; }

 private:
  CommandTable table_;
  CommandServices services_;
};

}  // namespace kestrin
