#pragma once
// Single instance where there is no session bus: a lock file that the
// running instance holds for its life, and a socket beside it on which a
// second start asks it to show its window.
#include <chrono>
#include <filesystem>
#include <optional>

namespace kestrin {

// $XDG_RUNTIME_DIR when set (absolute); else the folder "instance" in the data
// folder, created with mode 0700 so that no other user reaches the socket.
std::filesystem::path instance_folder(const std::filesystem::path& data_folder);

class InstanceLock {
 public:
  enum class Claim {
    primary,      // this process is the one instance and listens for others
    handed_over,  // another instance runs and was asked to show its window
    failed,       // another instance holds the lock but could not be reached
  };

  InstanceLock() = default;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  // Waits up to `wait` for a starting instance to open its socket.
  Claim claim(const std::filesystem::path& folder, std::chrono::milliseconds wait = std::chrono::seconds(3));

  // The listening socket, -1 when this process is not the primary one or
  // the socket could not be made.
  int listen_fd() const { return listen_fd_; }
  // Takes one waiting connection; true when it came from a process of the
  // same user, which is a request to show the window.
  bool accept_request();

 private:
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::filesystem::path socket_path_;
};

}  // namespace kestrin
