#pragma once
// Releases of the working location, with their files, copied to one backup
// at the end of writing it. Only a failed listing of the backup's own
// releases fails the write; a release or file that cannot be copied is
// logged and tried again at the next job.
#include <cstddef>
#include <string>

#include "forge/forge_client.hpp"
#include "mirror/write_target.hpp"

namespace kestrin {

// Copies the releases of `input` (the working location's, as the mirror job
// read them) to the backup at `target_path` ("{namespace}/{name}") through
// `target_client`; gives the number of releases copied completely. The
// stored fingerprints of the target are changed under the state lock.
Result<std::size_t> mirror_releases_to_target(const WriteTargetInput& input, const ForgeClient& target_client,
                                              const std::string& target_path);

}  // namespace kestrin
