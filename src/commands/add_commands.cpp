/*
 * Takes the page's pasted text from the arguments and answers what add_repositories makes of it as
 * JSON.
 */
#include "commands/add_commands.hpp"

#include "engine/add_repos.hpp"

namespace kestrin {

void add_repo_commands(CommandTable& table) {
  table.add("add_repos", CommandKind::task, [](CommandContext& c) -> CommandResult {
    auto input = c.args.text("input");
    if (!input) return fail(input.error());
    return json_answer(add_repositories(c.engine(), *input, true));
  });
}

}  // namespace kestrin
