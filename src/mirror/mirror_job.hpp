#pragma once
// The mirror job of one repository: its working location fetched with git
// into the repository's bare local copy, the copy guarded against losing
// history, then written to every unpaused backup target. mirror_repository
// is the one entry point; runs, commands, restores and the Drive jobs all
// start it.
#include <functional>
#include <string>
#include <vector>

#include "engine/engine_state.hpp"
#include "engine/repo_job.hpp"
#include "mirror/git_commands.hpp"
#include "mirror/write_target.hpp"

namespace kestrin {

// Marks the repository busy (BusyMark) for as long as it works, claims it
// (refused with "Läuft gerade schon." / "Already running." while anything
// holds it, and nothing changes), runs the pipeline, records lastRun and a
// failure, saves, lets the repository go idle, removes an interim copy that no
// other job still uses and refreshes the tray. `cancel` ends the running git
// and the job at its next step ("Abgebrochen." / "Cancelled."). The failure
// tells a refused claim and a cancel from the job's own problems. Blocking;
// call with no lock of the state held.
Status<JobFailure> run_mirror_job(EngineState& state, const std::string& id, const MirrorJobOptions& options,
                                  CancelToken cancel);

// The same job with its failure as the text alone; the first form is a job of
// its own, which only quitting stops.
Status<std::string> mirror_repository(EngineState& state, const std::string& id,
                                      const MirrorJobOptions& options = {});
Status<std::string> mirror_repository(EngineState& state, const std::string& id,
                                      const MirrorJobOptions& options, CancelToken cancel);

// The same job for a caller that holds the repository's claim for longer work of its own (a restore, an
// adoption): it neither takes nor lets go of the claim, and leaves the interim copy to the caller, who
// calls finish_repository_job once it has let go.
Status<std::string> mirror_repository_claimed(EngineState& state, const RepoClaim& claim,
                                              const MirrorJobOptions& options, CancelToken cancel);

// Connects the check run's mirror stage (rule scan, git probe, mirror job) to this engine state; the start
// calls it beside connect_page_events.
void connect_mirror_steps(EngineState& state);

struct MirrorFailure {
  std::string text;
  bool cancelled = false;
};

// The job's steps, for mirror_repository only: the working location read,
// the shrink guard, the rescue, the fetch and the rewound check, facts, large
// files, wiki and releases, then the targets, the rescue clean-up,
// housekeeping and the copy's size.
Status<MirrorFailure> run_mirror_pipeline(EngineState& state, const std::string& id,
                                          const MirrorJobOptions& options, CancelToken cancel);

// A stop at the working location ("missing", "shrunk", "rewound"): recorded
// with its text and lost refs, saved, sent to the page and shown as a desktop
// notification whatever the notification setting says.
void notify_mirror_attention(EngineState& state, const std::string& id, const std::string& status,
                             const std::string& text, std::vector<std::string> lost_refs);

// After a mirror or Drive job has let the repository go: the interim copy of a
// repository in "Nothing on this PC" mode is removed, unless a check run is
// active, a job still has the repository in the busy set or another job holds
// it (remove_unused_interim_copy).
void finish_repository_job(EngineState& state, const std::string& id);

// The refs without the program's own (those below "refs/kestrin-").
RefMap collect_source_refs(const RefMap& refs);

// What the job writes each target with. Tests put a recording writer in; an
// empty one brings write_target back. Gives the previous one.
using TargetWriter = std::function<WriteOutcome(const WriteTargetInput&)>;
TargetWriter set_target_writer(TargetWriter writer);

}  // namespace kestrin
