#pragma once
// The user's operations on a repository's working location and its git copies: a working copy cloned into
// a folder of the user's, the local copy's states pushed back to the working location, a backup made the
// working location, and the newer states of a backup taken over into the working location. Each holds the
// repository's claim for the whole of its work, so no mirror job, update or second operation runs on the
// repository meanwhile; a claimed repository refuses them with "Läuft gerade schon." / "Already running.".
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_state.hpp"
#include "mirror/git_commands.hpp"

namespace kestrin {

// Who lost a state that a restore rescues: the working location as the restore found it.
inline constexpr std::string_view kRestoreRescueLabel = "arbeitsort-alt";

// German in both languages: "1 Stand", "{n} Stände"; with an adjective such as "neu" "1 neuerer Stand",
// "{n} neuere Stände".
std::string states_count_text(std::size_t n, std::string_view adjective = {});

// The next of `names`, from `at` on, whose object id differs between `a` and `b` (in both with different
// ids, or in exactly one); names in neither are skipped. `at` moves past it; none at the end.
std::optional<std::string> next_differing_ref(const std::vector<std::string>& names, std::size_t& at,
                                              const RefMap& a, const RefMap& b);

// Asks for the folder a working copy goes into; none when the user cancelled.
using AskFolder = std::function<std::optional<std::filesystem::path>(
    const std::string& title, std::optional<std::filesystem::path> start)>;

// Clones the working location, or the backup `target_id`, into a new folder (the repository's or
// backup's name, else "{name}-2", "{name}-3", …) inside the folder the user picks, and pulls its large
// files when Git LFS is installed. The new folder, none when the user cancelled, or the failure text.
// Blocking.
Result<std::optional<std::string>> clone_to(EngineState& state, const std::string& id,
                                            const std::optional<std::string>& target_id,
                                            const AskFolder& ask_folder);

// Pushes the local copy's states back to the working location (creating it again when it is gone): refs
// it lacks and refs whose state there the copy's contains. Every state there that differs is rescued into
// the copy first, and every pushed ref carries a lease on what was read, so a ref that moved meanwhile is
// refused and nothing is lost. Then the mirror job, under the same claim. Blocking.
Status<std::string> restore_source(EngineState& state, const std::string& id);

// Starts the update that follows a switch; the claim is let go before it.
using FollowUpdate = std::function<void(EngineState&, const std::string& id)>;
// The update of the repository as update_repo without force does, on a task of the engine.
void start_update_task(EngineState& state, const std::string& id);

// Makes the backup `target_id` the working location once both hold the same refs (else its copy and the
// backup, when the working location cannot be read); the former working location becomes the last backup.
// Only the records change and the copy folder moves; nothing is pushed. Blocking.
Status<std::string> switch_workplace(EngineState& state, const std::string& id, const std::string& target_id,
                                     const FollowUpdate& follow_up = start_update_task);

// Takes the refs in which the backup is ahead into the working location with unforced pushes, after
// rescuing both sides' states into the copy, then runs the mirror job under the same claim. The message
// for the user, or the failure text. Blocking.
Result<std::string> adopt_newer(EngineState& state, const std::string& id, const std::string& target_id);

// The repository's rescued states as (name below the rescue prefix, object id): those of its local copy,
// then those each backup keeps itself (in "Nothing on this PC" mode a backup keeps there what a write
// replaced), in target order and each once. A backup that cannot be read adds nothing. Blocking.
std::vector<std::pair<std::string, std::string>> list_rescued_states(EngineState& state,
                                                                     const std::string& id);

// Moves `from` to `to` only when both lie inside `base` (lexically) and nothing is at `to`, making the
// parent folders of `to`; never replaces anything. Gives whether it moved.
bool move_folder_within(const std::filesystem::path& base, const std::filesystem::path& from,
                        const std::filesystem::path& to);

}  // namespace kestrin
