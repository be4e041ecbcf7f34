/*
 * Registers three commands that check what they need, call the AI code and turn its result into an
 * answer. Two do the work within the command, so its error can reach the page; the third only
 * starts the work and answers at once.
 */
#include "commands/ai_commands.hpp"

#include "ai/analysis.hpp"
#include "ai/model_list.hpp"
#include "commands/snapshot.hpp"
#include "model/text.hpp"

namespace kestrin {

void add_ai_commands(CommandTable& table) {
  table.add("ai_list_models", CommandKind::task, [](CommandContext& c) -> CommandResult {
    auto key = c.args.text_or_null("apiKey");
    if (!key) return fail(key.error());
    auto stored = ai_list_models(c.engine(), *key);
    if (!stored) return fail(std::move(stored.error()));
    return write_snapshot(get_snapshot(c.engine()));
  });
  table.add("ai_analyze", CommandKind::task, [](CommandContext& c) -> CommandResult {
    auto id = c.args.text("id");
    if (!id) return fail(id.error());
    auto info = analyze_repository(c.engine(), *id);
    if (!info) return fail(std::move(info.error()));
    return json_answer(*info);
  });
  table.add("ai_analyze_missing", CommandKind::ui_task, [](CommandContext& c) -> CommandResult {
    EngineState& state = c.engine();
    if (!trimmed_ai_api_key(state.settings_snapshot()))
      return fail(
          pick_text("Bitte zuerst einen Claude-API-Key hinterlegen.", "Please add a Claude API key first."));
    // The task outlives this command, so it holds the engine state and not `c`. The null answer
    // says only that the analyses were started.
    state.tasks().spawn([&state] { ai_analyze_missing_task(state); });
    return null_answer();
  });
}

}  // namespace kestrin
