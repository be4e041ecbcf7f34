#include "mirror/write_target.hpp"

#include "model/text.hpp"

namespace kestrin {

// Until writing to forge accounts is built, a target is reported as not
// written, so nothing looks backed up that is not.
WriteOutcome write_target(const WriteTargetInput&) {
  return WriteOutcome::err(pick_text("Diese Version schreibt noch keine Sicherungen auf Konten.",
                                     "This version doesn’t write backups to accounts yet."));
}

}  // namespace kestrin
