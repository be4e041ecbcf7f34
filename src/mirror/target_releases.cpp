#include "mirror/target_releases.hpp"

namespace kestrin {

// Copying releases to backups is not built yet: none is copied, and the
// outcome of a write names no releases.
Result<std::size_t> mirror_releases_to_target(const WriteTargetInput&, const ForgeClient&,
                                              const std::string&) {
  return std::size_t{0};
}

}  // namespace kestrin
