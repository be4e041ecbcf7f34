#pragma once
// Release watching of one repository: the check that reads the forge's newest releases and records what is
// new, and the download that keeps the newest releases with their files in the repository's backup folder
// ("Releases/<folder>/" with a "Release.md" beside the files).
//
// Plain blocking functions: they wait for the forge and the disk on the calling thread, so callers run them
// on a worker thread of their own (a check run may run several at once).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/backup_paths.hpp"
#include "engine/engine_state.hpp"
#include "forge/forge_calls.hpp"

namespace kestrin {

// Downloads the newest `keep` releases of the allowed kinds from `page` (newest first) with the files the
// filter takes, records complete ones in the repository's saved releases and clears saved releases that
// fell out of the newest. `show_activity` is true only while the caller holds the repository's claim:
// only then does it show the file being fetched, since it is the claim holder who sets the repository idle
// again. Neither saves nor sends events. The error is the text for the release watch's `error`.
Status<> download_releases(EngineState& state, const std::vector<ForgeRelease>& page, const RepoEntry& repo,
                           const ForgeClient& client, bool show_activity);

// One release check of the repository `id`: records the newest page of 30 releases, logs new ones and,
// when `download` is on and the repository keeps releases on this PC, downloads them. Gives the newest new
// release when the repository wants to be told of new releases and there was one. Saves the state file
// and tells the page at the end.
Result<std::optional<RelInfo>> check_releases(EngineState& state, const std::string& id, bool download);

}  // namespace kestrin
