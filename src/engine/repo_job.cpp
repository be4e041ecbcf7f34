#include "engine/repo_job.hpp"

#include <utility>

namespace kestrin {

std::optional<RepoClaim> RepoClaim::take(EngineState& state, std::string id) {
  if (!state.claim_repo(id)) return std::nullopt;
  return RepoClaim(state, std::move(id));
}

RepoClaim::RepoClaim(RepoClaim&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), id_(std::move(other.id_)) {}

RepoClaim::~RepoClaim() {
  // A destructor must not throw; a failed view or event only loses that one
  // message to the page, the activity entry itself is gone by then.
  try {
    release();
  } catch (...) {
  }
}

void RepoClaim::release() {
  if (!state_) return;
  EngineState* state = std::exchange(state_, nullptr);
  state->set_repo_activity(id_, RepoIdle{});
}

}  // namespace kestrin
