#include "engine/snapshot_download.hpp"

#include "model/text.hpp"

namespace kestrin {

// Stands in until the archive download exists, so that a check that needs one
// fails visibly instead of reporting a snapshot that was never stored.
Result<RepoOutcome, EngineError> download_snapshot(EngineState&, const SnapshotJob&) {
  return fail(EngineError::message(pick_text("Das Herunterladen von Sicherungen ist noch nicht eingebaut.",
                                             "Downloading backups is not built yet.")));
}

}  // namespace kestrin
