#include "commands/dispatcher.hpp"

#include <fmt/format.h>

#include <memory>
#include <stdexcept>
#include <utility>

#include "engine/task_runner.hpp"
#include "model/text.hpp"

namespace kestrin {

Responder::Responder(Callback callback) : callback_(std::move(callback)) {}

Responder::Responder(Responder&& other) noexcept : callback_(std::move(other.callback_)) {
  other.callback_ = nullptr;
}

Responder::~Responder() {
  if (!callback_) return;
  try {
    std::move(*this).fail(unexpected_failure_text());
  } catch (...) {
    // Out of memory for the text: nothing is left to answer with.
  }
}

void Responder::settle(CommandResult result) && {
  if (!callback_) return;
  Callback callback = std::move(callback_);
  callback_ = nullptr;
  try {
    callback(std::move(result));
  } catch (...) {
    // The shell could not deliver the answer; the call is answered all the same and the dispatcher must
    // not fail because of it.
  }
}

std::string unexpected_failure_text() {
  return pick_text("Der Befehl ist unerwartet fehlgeschlagen.", "The command failed unexpectedly.");
}

std::string unknown_command_text(std::string_view command) {
  return fmt::format(fmt::runtime(pick_text("Unbekannter Befehl: {}", "Unknown command: {}")), command);
}

CommandArgs::CommandArgs(std::string command, nlohmann::json values)
    : command_(std::move(command)), values_(std::move(values)) {}

const nlohmann::json* CommandArgs::find(std::string_view key) const {
  // The engine is handed to handlers by the dispatcher, never taken from the page.
  if (key == "engine" || !values_.is_object()) return nullptr;
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &*it;
}

std::string CommandArgs::missing_text(std::string_view key) const {
  return fmt::format("invalid args `{0}` for command `{1}`: command {1} missing required key {0}", key,
                     command_);
}

std::string CommandArgs::invalid_text(std::string_view key, std::string_view detail) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, detail);
}

void CommandTable::add(std::string name, CommandKind kind, CommandHandler handler) {
  auto [it, added] = rows_.try_emplace(std::move(name), CommandRow{kind, std::move(handler)});
  if (!added) throw std::logic_error(fmt::format("command {} registered twice", it->first));
}

const CommandRow* CommandTable::find(std::string_view name) const {
  auto it = rows_.find(name);
  return it == rows_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(rows_.size());
  for (const auto& [name, row] : rows_) out.push_back(name);
  return out;
}

namespace {

// One call on its way through a task: everything it needs is owned here, so neither the dispatcher nor
// its table has to outlive the task.
struct PendingCall {
  CommandArgs args;
  CommandHandler handler;
  CommandServices services;
  Responder responder;
};

CommandResult run_handler(const CommandHandler& handler, const CommandServices& services,
                          const CommandArgs& args) {
  try {
    CommandContext context{services, args};
    return handler(context);
  } catch (...) {
    return fail(unexpected_failure_text());
  }
}

}  // namespace

Dispatcher::Dispatcher(CommandTable table, CommandServices services)
    : table_(std::move(table)), services_(services) {}

void Dispatcher::dispatch(std::string_view command, nlohmann::json args, Responder responder) const {
  try {
    const CommandRow* row = table_.find(command);
    if (!row) {
      std::move(responder).fail(unknown_command_text(command));
      return;
    }
    if (row->kind != CommandKind::task) {
      const CommandArgs reader(std::string(command), std::move(args));
      std::move(responder).settle(run_handler(row->handler, services_, reader));
      return;
    }
    auto call = std::make_shared<PendingCall>(PendingCall{CommandArgs(std::string(command), std::move(args)),
                                                          row->handler, services_, std::move(responder)});
    try {
      services_.tasks->spawn([call] {
        std::move(call->responder).settle(run_handler(call->handler, call->services, call->args));
      });
    } catch (...) {
      // No thread: the task never ran, so nothing else can answer this call.
      std::move(call->responder).fail(unexpected_failure_text());
    }
  } catch (...) {
    // Copying the name or arguments ran out of memory; the responder, if still here, answers on its way out.
  }
}

}  // namespace kestrin
