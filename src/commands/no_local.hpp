#pragma once
// The "Nothing on this PC" mode of one repository: it lives only in its backups on forge accounts and
// Google Drive, and switching it on can delete what already lies on this computer.
#include <string>

#include "engine/engine_state.hpp"

namespace kestrin {

// Switches the mode of the repository `id`, holding the repository for the whole change so that no job
// uses what is deleted. On: needs an unpaused mirror or Drive target; with `delete_local` also that every
// unpaused one holds the current head, and then deletes the versions of the followed branch, the saved
// release folders and the local copy with its wiki copy, all inside the backup and copies folders. Gives
// the message of that deletion, else the empty text; fails, with nothing changed, with the text for the
// user. Blocking; call with no lock of the state held.
Result<std::string> set_no_local(EngineState& state, const std::string& id, bool on, bool delete_local);

}  // namespace kestrin
