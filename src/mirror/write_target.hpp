#pragma once
// Writing the fresh local copy of one repository to one of its backups: what
// the mirror job hands over and what comes back. The mirror job records the
// outcome on the target; the writer itself changes only the target's
// createdByKestrin, lastRefs and wikiNote.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine_state.hpp"
#include "forge/forge_calls.hpp"
#include "forge/forge_client.hpp"
#include "mirror/git_commands.hpp"
#include "model/app_config.hpp"

namespace kestrin {

// How a job was started besides the repository: all off by default.
struct MirrorJobOptions {
  // The one target whose diverged or occupied refs may be overwritten.
  std::optional<std::string> overwrite_target;
  bool accept_shrink = false;  // the shrink guard does not stop the job
  bool accept_rewind = false;  // the rewound check does not stop the job

  bool operator==(const MirrorJobOptions&) const = default;
};

struct WriteTargetInput {
  EngineState& state;
  RepoEntry repo;       // a copy taken at the start of the job
  MirrorTarget target;  // a copy; the target being written
  std::filesystem::path copy_folder;
  std::filesystem::path wiki_folder;
  Parts parts;  // in effect for the repository
  bool uses_lfs = false;
  bool wiki_copied = false;
  std::optional<ForgeRepo> facts;  // of the working location; none when they could not be read
  std::vector<ForgeRelease> releases;
  ForgeClient source_client;  // for the working location's release files
  MirrorJobOptions options;
  // The copy's branches, tags and notes after the fetch; nothing changes them
  // while the targets are written.
  RefMap copy_refs;
  // The copy had no refs when the job began (new or deleted copy, a new
  // copies folder, a first "Nothing on this PC" job): what the working
  // location deleted while it was gone is in no copy.
  bool copy_started_empty = false;
  // The job could not keep the previous states of the working location: the
  // writer must delete nothing at the target either.
  bool rescue_failed = false;
  CancelToken cancel;
};

struct WriteOutcome {
  enum class Kind { ok, err, attention };
  Kind kind = Kind::err;
  std::string text;               // the summary, the error or the attention text
  std::string attention;          // with attention: "newer", "diverged" or "occupied"
  std::vector<std::string> refs;  // with attention: the refs concerned, full names

  static WriteOutcome ok(std::string summary) { return {Kind::ok, std::move(summary), {}, {}}; }
  static WriteOutcome err(std::string text) { return {Kind::err, std::move(text), {}, {}}; }
  static WriteOutcome needs_attention(std::string kind, std::vector<std::string> refs, std::string text) {
    return {Kind::attention, std::move(text), std::move(kind), std::move(refs)};
  }
  bool operator==(const WriteOutcome&) const = default;
};

// Writes the copy to the input's target: the backup repository made when it
// is missing, every backup ref whose loss could cost something classified
// and rescued into the copy, then the push (only what the backup still holds
// as it was read may be rewound or deleted), large files, lastRefs,
// description and topics, the wiki and the releases. Blocks on git and the
// forge; takes the state lock only for the target's own fields.
WriteOutcome write_target(const WriteTargetInput& input);

// The number of names of `a` that `b` lacks.
std::size_t count_missing_refs(const RefMap& a, const RefMap& b);

// What write_target copies releases with (mirror_releases_to_target). Tests
// put a stand-in in; an empty one brings the real one back. Gives the
// previous one.
using ReleaseCopier =
    std::function<Result<std::size_t>(const WriteTargetInput&, const ForgeClient&, const std::string&)>;
ReleaseCopier set_release_copier(ReleaseCopier copier);

}  // namespace kestrin
