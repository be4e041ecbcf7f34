/*
 * Checks the rules that hold for secrets whatever the store: how a key becomes an entry, how
 * lengths are counted, and what reading, storing and deleting answer. An entry pairs a target,
 * made from the key and a service name from the environment, with the key as its user. The later
 * tests go through read_secret and store_secret on an in-memory store, which can be told to refuse
 * or be unavailable and counts the calls it gets.
 */
#include "model/secret_store.hpp"

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

namespace kestrin {
namespace {

using test::ScopedEnv;

TEST(SecretEntry, ServiceNameComesFromTheEnvironment) {
  // A `tresor` of nullopt means the variable is not set at all. Spaces around a name are kept, and
  // a name that is not valid UTF-8 gives way to the default.
  struct Case {
    std::optional<std::string> tresor;
    std::string target;
  } cases[] = {
      {std::nullopt, "github_token.Kestrin"}, {"", "github_token.Kestrin"},
      {"Test", "github_token.Test"},          {" Test ", "github_token. Test "},  // taken unchanged
      {"\xff", "github_token.Kestrin"},                                           // not UTF-8
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    if (c.tresor)
      env.set("KESTRIN_TRESOR", *c.tresor);
    else
      env.unset("KESTRIN_TRESOR");
    auto e = secret_entry("github_token");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->target, c.target);
    EXPECT_EQ(e->user, "github_token");
  }
}

TEST(SecretEntry, KeyLimits) {
  ScopedEnv env;
  env.unset("KESTRIN_TRESOR");
  EXPECT_TRUE(secret_entry(std::string(513, 'k')));
  EXPECT_FALSE(secret_entry(std::string(514, 'k')));
  EXPECT_FALSE(secret_entry("bad\xc3"));
  // The target is the key, a dot and the service name: 1 + 1 + 32,765 = 32,767 still fits, and a
  // key of two letters makes it one too long.
  env.set("KESTRIN_TRESOR", std::string(32'767 - 2, 's'));
  EXPECT_TRUE(secret_entry("k"));
  EXPECT_FALSE(secret_entry("kk"));
}

TEST(Utf16Length, CountsCodeUnitsAndRejectsBadUtf8) {
  EXPECT_EQ(utf16_length(""), 0u);
  EXPECT_EQ(utf16_length("a\xc3\xa4\xe2\x82\xac"), 3u);  // a ä €
  EXPECT_EQ(utf16_length("\xf0\x9f\x94\x91"), 2u);       // one key emoji: a surrogate pair
  // Among these are a lone continuation byte, a sequence cut short, an overlong form, an encoded
  // surrogate and a value above U+10FFFF.
  for (const char* bad : {"\x80", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff"})
    EXPECT_FALSE(utf16_length(bad)) << bad;
}

class MemoryStoreTest : public ::testing::Test {
 protected:
  // Keeps a name set in the caller's environment from changing the entries.
  void SetUp() override { env.unset("KESTRIN_TRESOR"); }
  ScopedEnv env;
  MemorySecretStore store;
};

TEST_F(MemoryStoreTest, StoreReadAndEqualStoreWritesOnce) {
  EXPECT_EQ(store_secret(store, "konto:github.com:alice", "tok1"), SecretChange::written);
  EXPECT_EQ(store_secret(store, "konto:github.com:alice", "tok1"), SecretChange::unchanged);
  EXPECT_EQ(store_secret(store, "konto:github.com:alice", "TOK1"), SecretChange::written);  // case counts
  // Three stores but two writes, since the equal value in the middle did not reach the store as a
  // write.
  EXPECT_EQ(store.counts().writes, 2u);
  auto r = read_secret(store, "konto:github.com:alice");
  EXPECT_TRUE(r.found());
  EXPECT_EQ(r.value, "TOK1");
}

TEST_F(MemoryStoreTest, RemovalTellsDeletedFromNothingThereAndRefused) {
  EXPECT_EQ(store_secret(store, "ai_api_key", std::nullopt), SecretChange::absent);
  EXPECT_EQ(store.size(), 0u);
  ASSERT_EQ(store_secret(store, "ai_api_key", "k"), SecretChange::written);
  // A refused deletion must not be reported as deleted or absent, because the entry is still
  // there.
  store.set_refusing(true);
  EXPECT_EQ(store_secret(store, "ai_api_key", std::nullopt), SecretChange::refused);
  EXPECT_TRUE(read_secret(store, "ai_api_key").found());
  store.set_refusing(false);
  EXPECT_EQ(store_secret(store, "ai_api_key", std::nullopt), SecretChange::deleted);
  EXPECT_EQ(read_secret(store, "ai_api_key").kind, SecretRead::Kind::absent);
}

TEST_F(MemoryStoreTest, UnavailableIsNotAbsent) {
  ASSERT_EQ(store_secret(store, "gitlab_token", "g"), SecretChange::written);
  store.set_unavailable(true);
  EXPECT_TRUE(read_secret(store, "gitlab_token").unavailable());
  // An unavailable store must not lose or change anything; the old value is back once it can be
  // reached again.
  EXPECT_EQ(store_secret(store, "gitlab_token", "h"), SecretChange::unavailable);
  EXPECT_EQ(store_secret(store, "gitlab_token", std::nullopt), SecretChange::unavailable);
  EXPECT_FALSE(succeeded(SecretChange::unavailable));
  store.set_unavailable(false);
  EXPECT_EQ(read_secret(store, "gitlab_token").value, "g");
}

TEST_F(MemoryStoreTest, ValueLimitAndUnusableValues) {
  const std::string at_limit = std::string(1'278, 'x') + "\xf0\x9f\x94\x91";  // 1,280 units in 1,282 bytes
  EXPECT_EQ(store_secret(store, "drive:google:a@b.c", at_limit), SecretChange::written);
  EXPECT_EQ(store_secret(store, "drive:google:a@b.c", at_limit + "y"), SecretChange::refused);
  EXPECT_EQ(store_secret(store, "drive:google:a@b.c", "\xc3"), SecretChange::refused);
  EXPECT_EQ(read_secret(store, "drive:google:a@b.c").value, at_limit);  // the earlier value stays

  // Put in directly, since store_secret refuses invalid UTF-8. Values that cannot be used read as
  // absent.
  store.put(*secret_entry("empty"), "");
  store.put(*secret_entry("garbled"), "\xff\xfe");
  EXPECT_EQ(read_secret(store, "empty").kind, SecretRead::Kind::absent);
  EXPECT_EQ(read_secret(store, "garbled").kind, SecretRead::Kind::absent);
}

TEST_F(MemoryStoreTest, KeyWithoutEntryNeverTouchesTheStore) {
  // One byte over the key limit, so there is no entry to ask for. Deleting is then refused and not
  // called absent, and the store sees no call at all.
  const std::string key(514, 'k');
  EXPECT_EQ(read_secret(store, key).kind, SecretRead::Kind::absent);
  EXPECT_EQ(store_secret(store, key, "v"), SecretChange::refused);
  EXPECT_EQ(store_secret(store, key, std::nullopt), SecretChange::refused);
  EXPECT_EQ(store.counts().total(), 0u);
}

}  // namespace
}  // namespace kestrin
