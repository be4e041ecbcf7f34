// The guards of a local copy on their own: the shrink guard's decisions, the
// names of rescue refs, and the rescue of a remote's states into the copy.
// The rewound check and the rescue clean-up run through the mirror job (see
// mirror_job_test.cpp).
#include "mirror/ref_safety.hpp"

#include <gtest/gtest.h>

#include "forge/repo_path.hpp"
#include "support/fake_server.hpp"
#include "support/git_backend.hpp"
#include "support/temp_dir.hpp"

namespace kestrin {
namespace {
namespace fs = std::filesystem;

const std::string kId(40, 'a');

RefMap branches(std::initializer_list<std::string> names) {
  RefMap refs;
  for (const std::string& n : names) refs["refs/heads/" + n] = kId;
  return refs;
}
RefMap numbered_branches(int count) {
  RefMap refs;
  for (int i = 0; i < count; ++i) refs["refs/heads/b" + std::to_string(i)] = kId;
  return refs;
}
RefMap without_first(RefMap refs, int n) {
  while (n-- > 0) refs.erase(refs.begin());
  return refs;
}

TEST(ShrinkGuard, DecidesByTheShareOfVanishedBranches) {
  struct Case {
    const char* what;
    RefMap previous, current;
    std::uint32_t percent;
    bool accept;
    bool stop;
  };
  const RefMap ten = numbered_branches(10);
  const Case cases[] = {
      {"10 → 9: one lost always goes on", ten, without_first(ten, 1), 10, false, false},
      {"10, 5 lost at 50 %: 50 ≥ 50", ten, without_first(ten, 5), 50, false, true},
      {"10, 4 lost at 50 %: 40", ten, without_first(ten, 4), 50, false, false},
      {"3, 2 lost at 50 %: 66", branches({"a", "b", "c"}), branches({"c"}), 50, false, true},
      {"1 → 0: empty before the count rule", branches({"a"}), {}, 50, false, true},
      {"nothing before: a first job", {}, branches({"a"}), 50, false, false},
      {"100 %: {a, b} → {c}", branches({"a", "b"}), branches({"c"}), 100, false, true},
      {"100 %: {a, b, c} → {a}: 66", branches({"a", "b", "c"}), branches({"a"}), 100, false, false},
      {"accepted", ten, {}, 50, true, false},
      {"tags and notes do not count",
       RefMap{
           {"refs/heads/a", kId}, {"refs/tags/t1", kId}, {"refs/tags/t2", kId}, {"refs/notes/commits", kId}},
       RefMap{{"refs/heads/a", kId}}, 10, false, false},
  };
  for (const Case& c : cases) {
    const ShrinkVerdict v = shrink_guard(c.previous, c.current, c.percent, c.accept);
    EXPECT_EQ(v.stop, c.stop) << c.what;
    EXPECT_EQ(v.text.empty(), !c.stop) << c.what;
  }

  const ShrinkVerdict v = shrink_guard(ten, without_first(ten, 5), 50, false);
  EXPECT_EQ(v.text, "Am Arbeitsort fehlen plötzlich 5 von 10 Branches. Nichts übernommen – bitte prüfen.");
  EXPECT_EQ(v.lost, (std::vector<std::string>{"b0", "b1", "b2", "b3", "b4"}));
}

TEST(ShrinkGuard, VanishedBranchesComeInByteOrderWithoutTheirPrefix) {
  RefMap previous = branches({"Z", "a", "a/b", "keep"});
  previous["refs/tags/gone"] = kId;
  previous["refs/heads-not/x"] = kId;
  previous["refs/aaa"] = kId;
  const RefMap current = branches({"keep"});
  std::vector<std::string> seen;
  RefMap::const_iterator at = previous.cbegin();
  while (auto name = next_vanished_branch(previous, current, at)) seen.push_back(*name);
  EXPECT_EQ(seen, (std::vector<std::string>{"Z", "a", "a/b"}));
  EXPECT_EQ(next_vanished_branch(previous, current, at), std::nullopt) << "stays at the end";
}

TEST(RescueNames, StampLabelAndTheRefWithoutItsPrefix) {
  const Timestamp t = Timestamp{std::chrono::seconds{1'772'374'500}};  // 2026-03-01 14:15:00 UTC
  EXPECT_EQ(rescue_stamp(t), "20260301-141500");
  EXPECT_EQ(rescue_ref_name("20260301-141500", "arbeitsort", "refs/heads/main"),
            "refs/kestrin-gerettet/20260301-141500/arbeitsort/heads/main");
  EXPECT_EQ(rescue_ref_name("S", "L", "refs/refs/tags/v1"), "refs/kestrin-gerettet/S/L/tags/v1");

  EXPECT_TRUE(is_plain_ref("refs/heads/a/b", kId));
  EXPECT_FALSE(is_plain_ref("refs/heads/a b", kId));
  EXPECT_FALSE(is_plain_ref("refs/heads/a\ndelete refs/heads/main", kId));
  EXPECT_FALSE(is_plain_ref("heads/main", kId));
  EXPECT_FALSE(is_plain_ref("refs/heads/main", "--upload-pack=x"));
  EXPECT_FALSE(is_plain_ref("refs/heads/main", ""));
}

TEST(RescueNames, RefspecsSkipWhatIsKeptOrAbsent) {
  const std::string main_id(40, '1'), dev_id(40, '2');
  const RefMap remote = {
      {"refs/heads/main", main_id}, {"refs/heads/dev", dev_id}, {"refs/heads/twin", main_id}};
  const std::vector<std::string> names = {"refs/heads/dev", "refs/heads/gone", "refs/heads/main",
                                          "refs/heads/twin"};
  // dev's state is kept for dev; main's state is kept, but only for another ref.
  const KeptStates kept = {{"refs/heads/dev", dev_id}, {"refs/heads/other", main_id}};
  std::vector<std::string> specs;
  std::size_t at = 0;
  while (auto spec = next_rescue_refspec(names, at, remote, kept, "S", "sicherung-gitlab-tool"))
    specs.push_back(*spec);
  EXPECT_EQ(specs, (std::vector<std::string>{
                       "+refs/heads/main:refs/kestrin-gerettet/S/sicherung-gitlab-tool/heads/main",
                       "+refs/heads/twin:refs/kestrin-gerettet/S/sicherung-gitlab-tool/heads/twin",
                   }))
      << "a state is kept per ref: two names with one state are both fetched";
  EXPECT_EQ(at, names.size());
}

TEST(RescueNames, EachRescueRefKeepsAStateOfOneRef) {
  EXPECT_EQ(rescued_ref_of("20260301-141500/arbeitsort/heads/main"), "refs/heads/main");
  EXPECT_EQ(rescued_ref_of("S/sicherung-github-x/tags/v1/a"), "refs/tags/v1/a");
  EXPECT_EQ(rescued_ref_of("sicherung-x/main"), std::nullopt) << "no stamp";
  EXPECT_EQ(rescued_ref_of("S/L/"), std::nullopt);
  EXPECT_EQ(rescued_ref_of("S"), std::nullopt);
  EXPECT_EQ(kept_states({{"S/arbeitsort/heads/a", kId}, {"T/arbeitsort/heads/b", kId}, {"odd", kId}}),
            (KeptStates{{"refs/heads/a", kId}, {"refs/heads/b", kId}}));

  EXPECT_TRUE(rescue_expired("20260302-235959/arbeitsort/heads/main", "20260303"));
  EXPECT_FALSE(rescue_expired("20260303-000000/arbeitsort/heads/main", "20260303"));
  EXPECT_FALSE(rescue_expired("2026030/arbeitsort/heads/main", "20260303")) << "shorter than a date";
  const Timestamp june = Timestamp{std::chrono::seconds{1'780'315'200}};  // 2026-06-01 12:00:00 UTC
  EXPECT_EQ(rescue_cutoff(90, june), "20260303");
}

class RemoteRescueTest : public test::SandboxTest {
 protected:
  test::FakeServer server;
  test::FakeNetwork net{server};
  test::GitBackend backend{server};
};

TEST_F(RemoteRescueTest, FetchesTheRemoteStatesOnceAndThenStartsNoGit) {
  const fs::path bare = backend.create("gitlab.com", "me/tool");
  const fs::path work = test::make_work_tree(dir / "work");
  const std::string first = test::commit_file(work, "a", "1");
  test::git_in(work, {"branch", "dev"});
  const std::string second = test::commit_file(work, "a", "2");
  test::push_to(work, bare, {"refs/heads/*:refs/heads/*"});
  const fs::path copy = dir / "copy.git";
  ASSERT_TRUE(git_ensure_bare_repo(copy).ok());

  const std::string url = git_repo_url("gitlab.com", "me", "tool").value();
  const GitEnv env = git_auth_env("gitlab.com", true, "T");
  const RefMap remote = {{"refs/heads/dev", first}, {"refs/heads/main", second}};
  const Timestamp t = Timestamp{std::chrono::seconds{1'772'374'500}};
  const std::vector<std::string> names = {"refs/heads/main", "refs/heads/dev", "refs/heads/none"};
  ASSERT_TRUE(rescue_remote_refs(copy, url, env, "sicherung-gitlab-tool", names, remote, t).ok());
  const std::vector<std::pair<std::string, std::string>> kept = {
      {"20260301-141500/sicherung-gitlab-tool/heads/dev", first},
      {"20260301-141500/sicherung-gitlab-tool/heads/main", second}};
  EXPECT_EQ(git_list_rescued_refs(copy), kept);

  server.clear_requests();
  EXPECT_TRUE(
      rescue_remote_refs(copy, url, env, "sicherung-gitlab-tool", names, remote, t + std::chrono::hours(1))
          .ok());
  EXPECT_TRUE(server.requests().empty()) << "every state is kept already";

  const RefMap moved = {{"refs/heads/main", std::string(40, 'f')}};
  const Status<std::string> refused =
      rescue_remote_refs(copy, git_repo_url("gitlab.com", "me", "none").value(), env, "sicherung-gitlab-tool",
                         {"refs/heads/main"}, moved, t);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("not found"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace kestrin
