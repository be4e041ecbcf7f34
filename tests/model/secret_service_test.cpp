// Against the session's real Secret Service (scripts/test.sh provides a
// private bus with an unlocked gnome-keyring). The cases that need a bus
// without a service, or a keyring this test may lock, run in a child process
// of this program, because libsecret keeps its connection for the process.
#include "model/secret_service.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace kestrin {
namespace {

using test::ScopedEnv;

// An empty address counts as no bus.
bool have_session_bus() {
  const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return a && *a;
}

// A service name of its own per test, so that tests running side by side, or
// a developer's own keyring, never see each other's entries.
std::string unique_service(const std::string& what) {
  return "kestrin-test-" + std::to_string(getpid()) + "-" + what;
}

// Gives each test its own service name and removes afterwards what the test stored. Keys must be
// obtained through key(), because TearDown deletes only the ones recorded there.
class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TearDown runs even after a skip here, but `used` is then still empty and the store is not
    // touched.
    if (!have_session_bus()) GTEST_SKIP() << "no session bus; run through scripts/test.sh";
    env.set("KESTRIN_TRESOR",
            unique_service(::testing::UnitTest::GetInstance()->current_test_info()->name()));
  }
  void TearDown() override {
    // Storing nullopt deletes. The result is dropped because a test may already have deleted its
    // key. The service name set in SetUp is still in force at this point, so the right entries are
    // found.
    for (const auto& k : used) (void)store_secret(store, k, std::nullopt);
  }
  std::string key(const std::string& k) {
    // Recorded before anything is stored, so a test that stops at a failed assertion is still
    // cleaned up.
    used.push_back(k);
    return k;
  }
  ScopedEnv env;
  SecretServiceStore store;
  std::vector<std::string> used;
};

TEST_F(SecretServiceTest, StoreReadEqualStoreDelete) {
  const auto k = key("github_token");
  ASSERT_EQ(read_secret(store, k).kind, SecretRead::Kind::absent);
  ASSERT_EQ(store_secret(store, k, "ghp_first"), SecretChange::written);
  auto r = read_secret(store, k);
  ASSERT_TRUE(r.found());
  EXPECT_EQ(r.value, "ghp_first");
  EXPECT_EQ(store_secret(store, k, "ghp_first"), SecretChange::unchanged);
  EXPECT_EQ(store_secret(store, k, "ghp_second"), SecretChange::written);
  EXPECT_EQ(read_secret(store, k).value, "ghp_second");  // replaced, not added beside
  EXPECT_EQ(store_secret(store, k, std::nullopt), SecretChange::deleted);
  EXPECT_EQ(read_secret(store, k).kind, SecretRead::Kind::absent);
  EXPECT_EQ(store_secret(store, k, std::nullopt), SecretChange::absent);
}

TEST_F(SecretServiceTest, EntriesOfOneServiceNameAreInvisibleUnderTheOther) {
  // The default name "Kestrin" is used with a key of this process alone.
  const auto k = key("kestrin-test-key-" + std::to_string(getpid()));
  ASSERT_EQ(store_secret(store, k, "named"), SecretChange::written);
  {
    // While this object lives, the store works under the default name. TearDown runs under the
    // test's own name and would miss the default entry, so the block deletes that entry itself.
    ScopedEnv unset;
    unset.unset("KESTRIN_TRESOR");
    EXPECT_EQ(read_secret(store, k).kind, SecretRead::Kind::absent);
    ASSERT_EQ(store_secret(store, k, "default"), SecretChange::written);
    EXPECT_EQ(read_secret(store, k).value, "default");
    EXPECT_EQ(store_secret(store, k, std::nullopt), SecretChange::deleted);
  }
  // The test's own name applies again here, and its entry has survived the write and the deletion
  // under the other name.
  EXPECT_EQ(read_secret(store, k).value, "named");
}

TEST_F(SecretServiceTest, ValueLimitIs1280Utf16Units) {
  const auto k = key("google-client-secret");
  // The emoji takes four bytes but two UTF-16 units, so this is 1,278 + 2 = 1,280 units in 1,282
  // bytes. One more letter is refused, and the value stored before stays.
  const std::string at_limit = std::string(1'278, 's') + "\xf0\x9f\x94\x91";
  ASSERT_EQ(store_secret(store, k, at_limit), SecretChange::written);
  EXPECT_EQ(read_secret(store, k).value, at_limit);
  EXPECT_EQ(store_secret(store, k, at_limit + "s"), SecretChange::refused);
  EXPECT_EQ(read_secret(store, k).value, at_limit);
}

TEST_F(SecretServiceTest, StoredEmptyValueReadsAbsent) {
  const auto k = key("ai_api_key");
  // Writes to the store directly, so that an empty value really is there when read_secret turns it
  // into absent.
  ASSERT_EQ(store.write(*secret_entry(k), ""), SecretChange::written);
  EXPECT_EQ(read_secret(store, k).kind, SecretRead::Kind::absent);
}

TEST_F(SecretServiceTest, ThreadsStoreAndReadTheirOwnKeys) {
  std::vector<std::string> keys;
  // All keys are recorded before the first thread starts, because `used` has no lock.
  for (int t = 0; t < 6; ++t) keys.push_back(key("konto:github.com:user" + std::to_string(t)));
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (const auto& k : keys)
    threads.emplace_back([&, k] {
      // Each step runs only if the one before it held, and a thread is counted only when all three
      // did.
      bool ok = store_secret(store, k, "tok-" + k) == SecretChange::written;
      ok = ok && read_secret(store, k).value == "tok-" + k;
      ok = ok && store_secret(store, k, "tok-" + k) == SecretChange::unchanged;
      if (ok) ++good;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 6);
}

// Runs this program again with `filter`, `env_extra` added to the
// environment, wrapped in `wrapper` when given; answers its exit code.
int run_child(const std::string& filter, const std::vector<std::string>& env_extra,
              const std::vector<std::string>& wrapper = {}) {
  // The link gives the full path of the running binary, whatever name or directory it was started
  // from.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The wrapper comes first, so it receives this program and its filter as trailing arguments.
  std::vector<std::string> args = wrapper;
  args.push_back(self);
  args.push_back("--gtest_filter=" + filter);
  // These pointers lead into the strings of `args`, which must not change until the child has been
  // started. The same holds for `envp` and `env_strings`.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings = env_extra;
  for (char** e = environ; *e; ++e) {
    // An inherited variable is dropped when `env_extra` sets the same name, so the child does not
    // see two values. The comparison includes the equals sign: HOME=/a and HOME=/b match on
    // "HOME=", while HOMEPAGE=x does not.
    std::string_view var(*e);
    bool replaced = false;
    for (const auto& x : env_extra)
      replaced |= var.substr(0, var.find('=') + 1) == x.substr(0, x.find('=') + 1);
    if (!replaced) env_strings.emplace_back(var);
  }
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  // The variant with a p looks in PATH, which a wrapper given by its bare name needs.
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal has no exit code; -1 keeps a crash from looking like success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// In an ordinary run the variable is not set, so the child tests skip themselves.
bool child_mode(const char* mode) {
  const char* m = std::getenv("KESTRIN_SECRET_CHILD");
  return m && std::string(m) == mode;
}

// A child that skipped, or matched no test, also exits with 0; the parent
// therefore also wants this mark, written once the child's checks have run.
void mark_child_done() {
  if (const char* mark = std::getenv("KESTRIN_SECRET_CHILD_DONE")) std::ofstream(mark) << "done";
}

// Success needs both exit code 0 and the mark. A failed EXPECT still reaches the mark but spoils
// the exit code, while a skipped test exits with 0 but leaves no mark.
bool child_passed(const std::string& filter, const std::string& mode, std::vector<std::string> env,
                  const std::vector<std::string>& wrapper = {}) {
  // A fresh directory for each call, so a mark from an earlier child cannot count. It has to live
  // until the check for the mark is done.
  test::TempDir marks;
  const auto mark = marks.path() / "done";
  env.push_back("KESTRIN_SECRET_CHILD=" + mode);
  env.push_back("KESTRIN_SECRET_CHILD_DONE=" + mark.string());
  return run_child(filter, env, wrapper) == 0 && std::filesystem::exists(mark);
}

TEST(SecretServiceChild, NoBus) {
  if (!child_mode("nobus")) GTEST_SKIP() << "runs only as a child of SecretServiceUnavailable";
  SecretServiceStore store;
  // Without a bus nobody can tell whether the entry exists, so the answer has to be unavailable
  // and not absent.
  EXPECT_TRUE(read_secret(store, "github_token").unavailable());
  EXPECT_EQ(store_secret(store, "github_token", "x"), SecretChange::unavailable);
  EXPECT_EQ(store_secret(store, "github_token", std::nullopt), SecretChange::unavailable);
  mark_child_done();
}

TEST(SecretServiceChild, LockedCollection) {
  if (!child_mode("locked")) GTEST_SKIP() << "runs only as a child of SecretServiceUnavailable";
  SecretServiceStore store;
  // Has to happen before the lock, so that there is an entry to protect.
  ASSERT_EQ(store_secret(store, "gitlab_token", "glpat"), SecretChange::written);

  // The lock is set through libsecret itself, outside the store under test.
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_TRUE(service) << error->message;
  SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                  SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_TRUE(collection) << error->message;
  GList* objects = g_list_append(nullptr, collection);
  // The call answers how many objects were locked, and exactly the one collection is expected.
  ASSERT_EQ(secret_service_lock_sync(service, objects, nullptr, nullptr, &error), 1);
  // Frees only the list node; the collection keeps its reference until the end of the test.
  g_list_free(objects);

  EXPECT_TRUE(read_secret(store, "gitlab_token").unavailable());
  // Even a key that was never stored must not read as absent while the collection is locked.
  EXPECT_TRUE(read_secret(store, "never_stored").unavailable());
  EXPECT_EQ(store_secret(store, "gitlab_token", "other"), SecretChange::unavailable);
  EXPECT_EQ(store_secret(store, "gitlab_token", std::nullopt), SecretChange::unavailable);

  // The locked item is still there, unchanged.
  SecretEntry entry = *secret_entry("gitlab_token");
  // The table has no free functions and only borrows the strings of `entry`, so `entry` must
  // outlive it.
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("target"), entry.target.data());
  g_hash_table_insert(attrs, const_cast<char*>("user"), entry.user.data());
  // The flags ask for all matches but not for unlocking, so the item comes back still locked, and
  // a second entry for the same key would show in the count.
  GList* items = secret_service_search_sync(service, nullptr, attrs, SECRET_SEARCH_ALL, nullptr, &error);
  EXPECT_EQ(g_list_length(items), 1u);
  EXPECT_TRUE(items && secret_item_get_locked(static_cast<SecretItem*>(items->data)));
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(attrs);
  g_object_unref(collection);
  g_object_unref(service);
  mark_child_done();
}

TEST(SecretServiceUnavailable, NoBusReadsUnavailable) {
  // An address that does not exist: no autolaunch, no service.
  EXPECT_TRUE(child_passed("SecretServiceChild.NoBus", "nobus",
                           {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/kestrin-bus"}));
}

TEST(SecretServiceUnavailable, LockedCollectionReadsUnavailableAndLosesNothing) {
  // A private bus and keyring of its own, so that locking it disturbs no other test.
  if (system("command -v dbus-run-session >/dev/null && command -v gnome-keyring-daemon >/dev/null") != 0)
    GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon missing";
  test::TempDir home;
  const std::string h = home.path().string();
  // The wrapper starts a private bus, and the shell on it unlocks a keyring with a password from
  // standard input. The last "sh" becomes $0, so the program and filter that run_child appends
  // become "$@". The exec then replaces the shell, and the child's exit code comes through. The
  // directories inside the temporary home keep the keyring's files apart from the user's own.
  EXPECT_TRUE(child_passed(
      "SecretServiceChild.LockedCollection", "locked",
      {"HOME=" + h, "XDG_DATA_HOME=" + h + "/share", "XDG_RUNTIME_DIR=" + h, "KESTRIN_TRESOR=Kestrin"},
      {"dbus-run-session", "--", "sh", "-c",
       "printf kestrin | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; "
       "exec \"$@\"",
       "sh"}));
}

}  // namespace
}  // namespace kestrin
