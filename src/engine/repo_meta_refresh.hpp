#pragma once
// Keeps the facts the page shows about a repository current: its metadata
// (stars, description, language, flags, avatar) and the last commit of the
// followed branch, from GitHub's REST API on the public GitHub host and
// GitLab's API v4 on every other host. A GitHub reply that is rate limited or
// refused (403) pauses every GitHub request of this kind for a while.
#include <optional>
#include <string>

#include "engine/engine_state.hpp"

namespace kestrin {

// `copy` is the record as the check found it (its host, owner, name, stored
// etag and stored commit are used); `commit` is the branch head just read;
// `token` the one the check used. Changes only the stored record with `id`
// (left alone when it is gone) and the API pause; never fails, logs, saves or
// tells the page. Blocking: both requests run at once and are awaited. Call
// with no lock of the state held.
void refresh_repo_meta(EngineState& state, const std::string& id, const RepoEntry& copy,
                       const std::string& commit, const std::optional<std::string>& token);

}  // namespace kestrin
