#include "model/confirmed_secrets.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/scoped_env.hpp"

namespace kestrin {
namespace {

// Holds every write until the test lets it through.
class GatedStore final : public SecretStore {
 public:
  explicit GatedStore(MemorySecretStore& inner) : inner_(inner) {}
  SecretRead read(const SecretEntry& e) override { return inner_.read(e); }
  SecretChange write(const SecretEntry& e, std::string_view v) override {
    entered_.set_value();
    gate_.get_future().wait();
    return inner_.write(e, v);
  }
  SecretChange remove(const SecretEntry& e) override { return inner_.remove(e); }
  void wait_entered() { entered_.get_future().wait(); }
  void open() { gate_.set_value(); }

 private:
  MemorySecretStore& inner_;
  std::promise<void> entered_, gate_;
};

class ConfirmedSecretsTest : public ::testing::Test {
 protected:
  void SetUp() override { env.unset("KESTRIN_TRESOR"); }
  test::ScopedEnv env;
  MemorySecretStore memory;
  SecretEntry entry = *secret_entry("ai_api_key");
};

TEST_F(ConfirmedSecretsTest, RemembersOnlyWhatTheStoreConfirmed) {
  ConfirmedSecretStore store(memory);
  EXPECT_FALSE(store.confirms(entry, std::nullopt));  // nothing seen yet
  store.read(entry);
  EXPECT_TRUE(store.confirms(entry, std::nullopt));
  store.write(entry, "sk-1");
  EXPECT_TRUE(store.confirms(entry, "sk-1"));
  EXPECT_FALSE(store.confirms(entry, std::nullopt));

  struct Case {
    const char* what;
    bool unavailable, refusing;
    std::function<void()> change;
  } failures[] = {
      {"refused write", false, true, [&] { store.write(entry, "sk-2"); }},
      {"refused removal", false, true, [&] { store.remove(entry); }},
      {"unreachable read", true, false, [&] { store.read(entry); }},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.what);
    store.write(entry, "sk-1");
    memory.set_unavailable(c.unavailable);
    memory.set_refusing(c.refusing);
    c.change();
    memory.set_unavailable(false);
    memory.set_refusing(false);
    // The store still holds sk-1, but this was not confirmed: ask again.
    EXPECT_FALSE(store.confirms(entry, "sk-1"));
    EXPECT_FALSE(store.confirms(entry, "sk-2"));
  }
  store.remove(entry);
  EXPECT_TRUE(store.confirms(entry, std::nullopt));
}

// A read that overlaps a write may see the old value after the new one is
// stored; remembering it would later skip a write the store needs.
TEST_F(ConfirmedSecretsTest, OverlappingOperationsAreNotRemembered) {
  memory.put(entry, "old");
  GatedStore gated(memory);
  ConfirmedSecretStore store(gated);
  std::thread writer([&] { store.write(entry, "new"); });
  gated.wait_entered();
  EXPECT_EQ(store.read(entry).value, "old");
  EXPECT_FALSE(store.confirms(entry, "old"));
  gated.open();
  writer.join();
  EXPECT_EQ(memory.get(entry), "new");
  EXPECT_FALSE(store.confirms(entry, "old"));
  EXPECT_FALSE(store.confirms(entry, "new"));
  store.read(entry);
  EXPECT_TRUE(store.confirms(entry, "new"));
}

}  // namespace
}  // namespace kestrin
