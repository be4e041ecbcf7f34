/*
 * Checks how two claims on one folder share it: the first becomes primary and listens on a socket,
 * and a later one hands over to it or fails. Both sides live in one test process, each test in its
 * own temporary folder, so a claim must return without the holder running any code meanwhile.
 */
#include "shell/instance_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kestrin {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;
using test::TempDir;

TEST(InstanceLockTest, ASecondClaimHandsOverToTheFirst) {
  TempDir dir;
  InstanceLock first;
  ASSERT_EQ(first.claim(dir.path()), InstanceLock::Claim::primary);
  ASSERT_GE(first.listen_fd(), 0);

  InstanceLock second;
  EXPECT_EQ(second.claim(dir.path()), InstanceLock::Claim::handed_over);
  EXPECT_LT(second.listen_fd(), 0);
  // The second claim left its request queued on the first's socket, so it is picked up only now.
  EXPECT_TRUE(first.accept_request());
  // Nothing else is waiting: the socket does not block.
  EXPECT_FALSE(first.accept_request());
}

TEST(InstanceLockTest, AHolderWithoutSocketCannotBeReached) {
  TempDir dir;
  InstanceLock first;
  ASSERT_EQ(first.claim(dir.path()), InstanceLock::Claim::primary);
  // The first still holds the lock, so without its socket a second can neither become primary nor
  // hand over.
  std::filesystem::remove(dir.path() / "kestrin.sock");
  InstanceLock second;
  EXPECT_EQ(second.claim(dir.path(), 200ms), InstanceLock::Claim::failed);
}

TEST(InstanceLockTest, TheLockEndsWithItsHolderAndAStaleSocketIsReplaced) {
  TempDir dir;
  {
    InstanceLock first;
    ASSERT_EQ(first.claim(dir.path()), InstanceLock::Claim::primary);
  }
  // A plain file now occupies the socket's path, and binding a Unix socket to an existing path
  // fails unless it is removed first.
  dir.write("kestrin.sock", "stale");
  InstanceLock next;
  EXPECT_EQ(next.claim(dir.path()), InstanceLock::Claim::primary);
  EXPECT_GE(next.listen_fd(), 0);
}

TEST(InstanceLockTest, WithoutRuntimeFolderTheDataFolderHoldsAPrivateOne) {
  TempDir dir;
  ScopedEnv env;
  env.unset("XDG_RUNTIME_DIR");
  const auto folder = instance_folder(dir.path());
  EXPECT_EQ(folder, dir.path() / "instance");
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  env.set("XDG_RUNTIME_DIR", dir.path().string());
  EXPECT_EQ(instance_folder(dir.path() / "other"), dir.path());
}

}  // namespace
}  // namespace kestrin
