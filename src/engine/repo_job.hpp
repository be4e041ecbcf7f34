#pragma once
// What every repository job is made of: how far it may go, how it ended, the
// download permits of its caller and its hold on the repository.
#include <cstdint>
#include <optional>
#include <semaphore>
#include <string>

#include "engine/engine_state.hpp"

namespace kestrin {

// How far a repository job may go.
enum class UpdateMode : std::uint8_t {
  CheckOnly,  // a new remote state is reported as outdated, nothing is downloaded
  Update,     // a snapshot is downloaded unless the newest stored version has the remote head
  Force,      // a snapshot is downloaded even then, and also for watch-only repositories
};

// How one repository job ended.
enum class RepoOutcome : std::uint8_t {
  Failed,
  Offline,
  Current,
  Outdated,
  Updated,
  Busy,
  Cancelled,
};

// Each caller of repository jobs makes its own; one download holds one permit.
using DownloadPermits = std::counting_semaphore<>;

// A job's exclusive hold on one repository, shown to the page as "checking"
// until it ends. A second job on the same repository gets none and must end
// as busy without touching anything.
class RepoClaim {
 public:
  // None when the repository already has an activity of any kind; nothing
  // changes then and nothing is sent.
  static std::optional<RepoClaim> take(EngineState& state, std::string id);

  RepoClaim(RepoClaim&& other) noexcept;
  RepoClaim& operator=(RepoClaim&&) = delete;
  RepoClaim(const RepoClaim&) = delete;
  RepoClaim& operator=(const RepoClaim&) = delete;
  // Releases the hold (see release).
  ~RepoClaim();

  const std::string& id() const { return id_; }
  // Sets the repository idle, which tells the page its final state. Call with
  // no lock of the state held; afterwards the claim holds nothing.
  void release();

 private:
  RepoClaim(EngineState& state, std::string id) : state_(&state), id_(std::move(id)) {}
  EngineState* state_;
  std::string id_;
};

}  // namespace kestrin
