#pragma once
// The page's commands of the AI classification: the model list, the analysis of one repository and of
// every repository that has none.
#include "commands/dispatcher.hpp"

namespace kestrin {

// Registers "ai_list_models" (task: answers the snapshot after storing the list), "ai_analyze" (task:
// answers the new AiInfo) and "ai_analyze_missing" (checks for a key, starts the analyses, answers null).
void add_ai_commands(CommandTable& table);

}  // namespace kestrin
