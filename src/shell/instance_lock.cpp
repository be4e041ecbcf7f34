/*
 * Decides which of several starts becomes the running instance. The winner of an exclusive flock
 * in claim binds a listening socket beside the lock file, while a loser connects to that socket
 * through ask_to_show. On the winner's side accept_request judges a connection by the peer's user
 * id and never reads the bytes sent.
 */
#include "shell/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

namespace kestrin {
namespace fs = std::filesystem;

namespace {

constexpr const char* kLockName = "kestrin.lock";
constexpr const char* kSocketName = "kestrin.sock";

bool fill_address(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  // The terminating NUL must fit too: with Linux's 108-byte sun_path, a path of 107 bytes passes
  // and one of 108 is refused.
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

bool ask_to_show(const fs::path& socket_path) {
  sockaddr_un addr;
  if (!fill_address(socket_path, addr)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // MSG_NOSIGNAL turns a peer that has already closed into a failed send instead of a SIGPIPE that
  // would end this process.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::send(fd, "show\n", 5, MSG_NOSIGNAL) == 5;
  ::close(fd);
  return ok;
}

}  // namespace

fs::path instance_folder(const fs::path& data_folder) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/') return fs::path(runtime);
  fs::path folder = data_folder / "instance";
  std::error_code ec;
  fs::create_directories(folder, ec);
  ::chmod(folder.c_str(), 0700);
  return folder;
}

InstanceLock::~InstanceLock() {
  // The socket file goes while the lock is still held; released first, the lock could pass to a
  // new instance whose fresh socket this unlink would then remove.
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

InstanceLock::Claim InstanceLock::claim(const fs::path& folder, std::chrono::milliseconds wait) {
  socket_path_ = folder / kSocketName;
  const fs::path lock_path = folder / kLockName;
  lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd_ >= 0 && ::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
    // The holder takes the lock before it opens its socket: give a starting
    // instance the time to get there.
    const auto until = std::chrono::steady_clock::now() + wait;
    // The body runs before the time is checked, so even a wait of zero makes one attempt.
    do {
      if (ask_to_show(socket_path_)) return Claim::handed_over;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < until);
    return Claim::failed;
  }
  // Without a lock file (an unwritable folder) the program still runs, only
  // without the guard.
  sockaddr_un addr;
  if (!fill_address(socket_path_, addr)) return Claim::primary;
  // Holding the lock, any socket file left here is a dead instance's.
  ::unlink(socket_path_.c_str());
  // Non-blocking, so that accept_request returns false when no connection waits instead of
  // stalling its caller.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Claim::primary;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return Claim::primary;
  }
  ::chmod(socket_path_.c_str(), 0600);
  // Set only once bind and listen have succeeded, so the destructor unlinks only a path this
  // object bound.
  listen_fd_ = fd;
  return Claim::primary;
}

bool InstanceLock::accept_request() {
  if (listen_fd_ < 0) return false;
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  ucred cred{};
  socklen_t len = sizeof cred;
  bool same_user = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
  ::close(fd);
  return same_user;
}

}  // namespace kestrin
