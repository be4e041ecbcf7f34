/*
 * Feeds free text to parse_repo_refs and compares the references found, their keys and the tokens
 * left over. Most tests are tables of Case rows that check() runs, once under the default hosts
 * and once under configured ones; the fixture swaps the shared service addresses before each test
 * and restores them afterwards. The helpers percent_decode, repo_ref_key, looks_like_gitlab_host
 * and split_ref_tokens are also tested on their own, against the default addresses.
 */
#include "forge/repo_refs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

#include "model/services.hpp"

namespace kestrin {

// GoogleTest finds this by argument-dependent lookup when a comparison of RepoRef vectors fails.
// It therefore has to stay in the namespace of RepoRef; inside the unnamed namespace below it
// would not be found, and failures would print raw bytes.
static void PrintTo(const RepoRef& ref, std::ostream* os) {
  if (const auto* repo = ref.as_repo()) {
    *os << "Repo{" << repo->host << ", " << repo->owner << ", " << repo->name;
    if (repo->branch) *os << ", #" << *repo->branch;
    *os << "}";
  } else {
    *os << "Owner{" << ref.as_owner()->host << ", " << ref.as_owner()->owner << "}";
  }
}

namespace {

RepoRef repo(std::string host, std::string owner, std::string name,
             std::optional<std::string> branch = std::nullopt) {
  return RepoRef{RepoRef::Repo{std::move(host), std::move(owner), std::move(name), std::move(branch)}};
}

RepoRef owner(std::string host, std::string name) {
  return RepoRef{RepoRef::Owner{std::move(host), std::move(name)}};
}

// Changes ASCII letters only and doesn't depend on the locale, which is enough for host names.
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; });
  return text;
}

// An owner reference gives an empty string here, matching the empty key in its Expected row, so
// the two key lists stay aligned by position.
std::string key_of(const RepoRef& ref) {
  const auto* r = ref.as_repo();
  return r ? repo_ref_key(r->host, r->owner, r->name, r->branch) : std::string();
}

// Runs every case under the default public hosts and under hosts of a test
// configuration, so that nothing depends on the default host texts.
struct HostConfig {
  std::string label;
  ServiceAddresses addresses;
};

void PrintTo(const HostConfig& config, std::ostream* os) { *os << config.label; }

class RepoRefsTest : public ::testing::TestWithParam<HostConfig> {
 protected:
  void SetUp() override {
    saved_ = services();
    set_services(GetParam().addresses);
    // Read back after the switch, so the expectations follow whichever configuration is active.
    // Tests build their inputs from these two names instead of writing the hosts out.
    gh_ = services().github_host;
    gl_ = services().gitlab_host;
  }
  // The addresses are global, so leaving the configured hosts in place would change the results of
  // the tests outside this fixture.
  void TearDown() override { set_services(saved_); }

  ServiceAddresses saved_;
  std::string gh_;
  std::string gl_;
};

ServiceAddresses test_hosts() {
  ServiceAddresses hosts;
  hosts.github_host = "hub.example.net";
  hosts.gitlab_host = "lab.example.net";
  return hosts;
}

// Each TEST_P below runs twice, and the label becomes the suffix of its name. GoogleTest allows
// only letters, digits and underscores there, so a new label must have no spaces or dots.
INSTANTIATE_TEST_SUITE_P(Hosts, RepoRefsTest,
                         ::testing::Values(HostConfig{"Public", {}}, HostConfig{"Configured", test_hosts()}),
                         [](const auto& info) { return info.param.label; });

struct Expected {
  RepoRef ref;
  std::string key;  // empty for owner references, which have no key
};

// One input with its full outcome: both lists are compared whole, so a missing, extra or reordered
// entry fails the row.
struct Case {
  std::string input;
  std::vector<Expected> refs;
  std::vector<std::string> unrecognised;
};

// References and keys are compared separately because they answer different questions: a reference
// keeps the spelling and the branch, while the key folds case. The trace adds the input to each
// failure, since the line number alone would not tell which table row failed.
void check(const Case& c) {
  SCOPED_TRACE("input: " + c.input);
  const ParsedRefs parsed = parse_repo_refs(c.input);
  std::vector<RepoRef> want_refs;
  std::vector<std::string> want_keys, got_keys;
  for (const auto& e : c.refs) {
    want_refs.push_back(e.ref);
    want_keys.push_back(e.key);
  }
  for (const auto& ref : parsed.refs) got_keys.push_back(key_of(ref));
  EXPECT_EQ(parsed.refs, want_refs);
  EXPECT_EQ(got_keys, want_keys);
  EXPECT_EQ(parsed.unrecognised, c.unrecognised);
}

TEST_P(RepoRefsTest, EdgeCaseTable) {
  const std::string gh = gh_, gl = gl_;
  const std::string web = "https://" + gh;
  const Expected tools{repo(gh, "alice", "tools"), "alice/tools"};
  // The branch goes into the key unchanged after a "#", so release/2.x gives
  // alice/tools#release/2.x.
  auto branch = [&](std::string b) { return Expected{repo(gh, "alice", "tools", b), "alice/tools#" + b}; };
  // A row whose whole input comes back as one unrecognised token. It only suits inputs without
  // separators, because those would be split into several tokens.
  auto none = [](std::string input) { return Case{input, {}, {input}}; };

  // Everything after /tree/, /blob/ or /commits/ counts as the branch, since the text can't show
  // where a branch with slashes ends: blob/main/src/a.c gives main/src/a.c. The marker is
  // case-sensitive, so /Tree/main yields the plain repository, as does /tree with nothing behind
  // it. Reserved first segments such as settings or ORGS are refused whatever their case.
  // Punctuation around an address is stripped in "(…)," and "…tools." but the mixed ending ")."
  // leaves the token unrecognised.
  const std::vector<Case> cases = {
      {web + "/alice/tools", {tools}, {}},
      {gh + "/alice/tools.git", {tools}, {}},
      {"git@" + gh + ":alice/tools.git", {tools}, {}},
      {"git+ssh://git@" + gh + "/alice/tools", {tools}, {}},
      {"HTTPS://WWW." + upper(gh) + "/Alice/Tools", {{repo(gh, "Alice", "Tools"), "alice/tools"}}, {}},
      {"alice/tools", {tools}, {}},
      {"/alice/tools/", {tools}, {}},
      {"alice/tools#readme", {tools}, {}},
      none("alice.dev/tools"),
      none("alice"),
      {web + "/alice", {{owner(gh, "alice"), ""}}, {}},
      {web + "/alice?tab=repositories", {{owner(gh, "alice"), ""}}, {}},
      {web + "/alice/tools/tree/release/2.x", {branch("release/2.x")}, {}},
      {web + "/alice/tools/tree/feature%2Fx", {branch("feature/x")}, {}},
      {web + "/alice/tools/blob/main/src/a.c", {branch("main/src/a.c")}, {}},
      {web + "/alice/tools/commits/main", {branch("main")}, {}},
      {web + "/alice/tools/Tree/main", {tools}, {}},
      {web + "/alice/tools/issues/7", {tools}, {}},
      {web + "/alice/tools/tree", {tools}, {}},
      none(web + "/settings/tokens"),
      none(web + "/ORGS/acme"),
      none(web + "/-alice/tools"),
      none(web + "/alice/.git"),
      none(web + "/alice/../tools"),
      {web + "/alice/..", {{owner(gh, "alice"), ""}}, {}},
      none("https://gist." + gh + "/alice/abc"),
      {"(" + web + "/alice/tools),", {tools}, {}},
      {"see " + web + "/alice/tools.", {tools}, {"see"}},
      none(web + "/alice/tools)."),
      {"git clone " + web + "/alice/tools", {tools}, {}},
      {"gh repo clone alice/tools", {tools}, {}},
      {"https://" + gl + "/group/sub/proj", {{repo(gl, "group/sub", "proj"), gl + ":group/sub/proj"}}, {}},
      {"https://" + gl + "/group/proj/-/tree/main",
       {{repo(gl, "group", "proj", "main"), gl + ":group/proj#main"}},
       {}},
      {"https://" + gl + "/group/proj/-/issues/3", {{repo(gl, "group", "proj"), gl + ":group/proj"}}, {}},
      {"git@" + gl + ":group/proj.git", {{repo(gl, "group", "proj"), gl + ":group/proj"}}, {}},
      {"https://" + upper(gl) + "/Group/Proj", {{repo(gl, "Group", "Proj"), gl + ":group/proj"}}, {}},
      {"gitlab.example.org/team/app.git",
       {{repo("gitlab.example.org", "team", "app"), "gitlab.example.org:team/app"}},
       {}},
      {"https://" + gl + "/acme", {{owner(gl, "acme"), ""}}, {}},
      {"https://" + gl + "/groups/acme", {{owner(gl, "acme"), ""}}, {}},
      {"https://" + gl + "/acme/sub", {{repo(gl, "acme", "sub"), gl + ":acme/sub"}}, {}},
      none("https://" + gl + "/explore/projects"),
      none("https://" + gl + "/users/alice"),
      none("https://" + gl + "/group/proj.atom"),
      none("https://code.example.org/group/proj"),
      none("git@bitbucket.example:alice/tools"),
      none("..."),
  };
  for (const auto& c : cases) check(c);
}

// Duplicates are dropped by comparing whole references, with the first occurrence fixing the
// position. Two branches of one repository are therefore two results, and so are Alice/tools and
// alice/tools, although those two share a key.
TEST_P(RepoRefsTest, CollectsInTextOrderWithoutDuplicates) {
  const std::string web = "https://" + gh_;
  const std::vector<Case> cases = {
      // One repository however often and in whichever form it is named.
      {web + "/alice/tools " + web + "/alice/tools/ alice/tools",
       {{repo(gh_, "alice", "tools"), "alice/tools"}},
       {}},
      {web + "/alice/tools/tree/dev\n" + web + "/alice/tools/tree/main",
       {{repo(gh_, "alice", "tools", "dev"), "alice/tools#dev"},
        {repo(gh_, "alice", "tools", "main"), "alice/tools#main"}},
       {}},
      // Byte-for-byte equality keeps both spellings; the key is what unites them.
      {"Alice/tools alice/tools",
       {{repo(gh_, "Alice", "tools"), "alice/tools"}, {repo(gh_, "alice", "tools"), "alice/tools"}},
       {}},
      // Unrecognised tokens come back as split, untrimmed, repeats and order kept.
      {"x bob/lib (alice.dev/tools), x|carol/app",
       {{repo(gh_, "bob", "lib"), "bob/lib"}, {repo(gh_, "carol", "app"), "carol/app"}},
       {"x", "(alice.dev/tools)", "x"}},
      // Unicode white space (no-break space, em space, ideographic space) separates too.
      {"bob/lib\u00A0carol/app\u2003dave/x\u3000",
       {{repo(gh_, "bob", "lib"), "bob/lib"},
        {repo(gh_, "carol", "app"), "carol/app"},
        {repo(gh_, "dave", "x"), "dave/x"}},
       {}},
      {"", {}, {}},
      {" \t\r\n ,;| ", {}, {}},
  };
  for (const auto& c : cases) check(c);
}

TEST_P(RepoRefsTest, FurtherForms) {
  const std::string gh = gh_, gl = gl_;
  const Expected tools{repo(gh, "alice", "tools"), "alice/tools"};
  auto none = [](std::string input) { return Case{input, {}, {input}}; };
  // The longest owner and repository name accepted on the GitHub host. The rows below pair each
  // with a text one character longer, 40 and 101, which must be refused, so both sides of each
  // limit are covered.
  const std::string owner39(39, 'a'), name100(100, 'n');
  const std::vector<Case> cases = {
      // With a scheme only a recognised host gives a reference, never a bare pair.
      none("https://alice/tools"),
      none("git://alice/tools"),
      none("git@" + gh),
      none("gitlab.example.org"),
      {"www." + gh + "/alice/tools", {tools}, {}},
      {gh + ":alice/tools", {tools}, {}},
      {"https://" + gh + "/" + owner39, {{owner(gh, owner39), ""}}, {}},
      none("https://" + gh + "/" + owner39 + "a"),
      {"https://" + gh + "/alice/" + name100, {{repo(gh, "alice", name100), "alice/" + name100}}, {}},
      none("https://" + gh + "/alice/" + name100 + "n"),
      none("https://" + gh + "/alice/to~ols"),
      {"https://" + gl + "/a/b/c/-/blob/main/x.c",
       {{repo(gl, "a/b", "c", "main/x.c"), gl + ":a/b/c#main/x.c"}},
       {}},
      {"https://" + gl + "/a/b/-/tree", {{repo(gl, "a", "b"), gl + ":a/b"}}, {}},
      none("https://" + gl + "/a/.b"),
      none("https://" + gl + "/groups"),
      none("https://" + gl + "/-/a/b"),
  };
  for (const auto& c : cases) check(c);
}

TEST_P(RepoRefsTest, RefusesHostsThatAreNotPlainNames) {
  // Each of these would reach a folder name or a request target.
  for (const std::string& input : {
           // In a URL the part before "@" is user information, so this address really leads to
           // evil.example although its text starts with "gitlab.". A check of the prefix alone
           // would accept it.
           std::string("https://gitlab.a@evil.example/group/proj"),
           std::string("git@gitlab.a@evil.example:group/proj"),
           std::string("git@gitlab.x/../..:group/proj"),
           std::string("git@gitlab..example:group/proj"),
           std::string("git@gitlab.:group/proj"),
           std::string("gitlab./group/proj"),
           std::string("git@gitlab.ex\\ample:group/proj"),
           std::string("https://gitlab.example.org\\..\\x/group/proj"),
           std::string("git@gitlab.ex\x01"
                       "ample:group/proj"),
           std::string("git@gitlab.ex%41mple:group/proj"),
           std::string("git@gitlab.ex_ample:group/proj"),
       }) {
    // The token must come back unchanged as unrecognised; a partly repaired host would fail here
    // as well.
    check({input, {}, {input}});
  }
  // These hosts contain white space, at which the token splitter would already have cut the text.
  // Calling parse_gitlab_path directly is what brings them to the host check.
  EXPECT_EQ(parse_gitlab_path("gitlab.a b", "group/proj"), std::nullopt);
  EXPECT_EQ(parse_gitlab_path("gitlab.ok\n", "group/proj"), std::nullopt);

  // A hyphen inside a host label is legal, so the strict host check must not refuse it.
  check({"git@gitlab.my-corp.example:group/proj",
         {{repo("gitlab.my-corp.example", "group", "proj"), "gitlab.my-corp.example:group/proj"}},
         {}});
  // The public GitLab host matches in any case and is returned in its configured spelling, not in
  // the one typed.
  check({"git@" + upper(gl_) + ":group/proj", {{repo(gl_, "group", "proj"), gl_ + ":group/proj"}}, {}});
}

// The check has to look at the decoded branch: main%0A is harmless ASCII until decoding turns it
// into a line feed. One bad character refuses the whole token; it does not fall back to the
// repository without a branch. The rows cover C0 controls, DEL and, through the two bytes C2 85, a
// C1 control.
TEST_P(RepoRefsTest, RefusesBranchesWithControlCharacters) {
  const std::string gh_tree = "https://" + gh_ + "/alice/tools/tree/";
  const std::string gl_tree = "https://" + gl_ + "/group/proj/-/tree/";
  for (const std::string& input : {
           gh_tree + "main%0Aevil",
           gh_tree + "main%0D",
           gh_tree + "%00",
           gh_tree + "main%09x",
           gh_tree + "main%7F",
           gh_tree + "main%C2%85",  // NEL, a C1 control
           gh_tree + "ma\x01in",
           gl_tree + "main%0A",
           "https://" + gh_ + "/alice/tools/blob/main/a%0Ab.c",
       }) {
    check({input, {}, {input}});
  }
  // Escapes that decode to printable text are fine.
  check({gh_tree + "feature%E2%82%AC",
         {{repo(gh_, "alice", "tools", "feature€"), "alice/tools#feature€"}},
         {}});
}

// The byte FF is replaced by U+FFFD rather than refused, unlike a control character, and the
// replacement appears in both the branch and the key.
TEST_P(RepoRefsTest, BranchWithInvalidUtf8HoldsReplacementCharacter) {
  check({"https://" + gh_ + "/alice/tools/tree/bad%FFname",
         {{repo(gh_, "alice", "tools", "bad\uFFFDname"), "alice/tools#bad\uFFFDname"}},
         {}});
}

// Decoding runs once from left to right, then invalid UTF-8 is replaced. In %%41 the first "%" is
// not followed by two hex digits and stays, after which %41 becomes A, giving %A. The encoded
// surrogate ED A0 80 yields three replacement characters, one per byte, while %C3x loses only the
// lone C3 and keeps the x.
TEST(PercentDecode, DecodesEscapesAndKeepsTheRest) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"feature%2Fx", "feature/x"},
      {"%2f%2F", "//"},
      {"%41%42c", "ABc"},
      {"%E2%82%AC", "€"},
      {"plain", "plain"},
      {"%zz%g1", "%zz%g1"},  // not hexadecimal
      {"a%4", "a%4"},        // "%" among the last two bytes
      {"a%", "a%"},
      {"%%41", "%A"},
      {"%FF", "\uFFFD"},
      {"%C3x", "\uFFFDx"},                  // truncated sequence
      {"%ED%A0%80", "\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"%C3%A4", "ä"},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(percent_decode(input), want) << input;
}

// The host is left out of the key only for the configured GitHub host, compared without regard to
// case; any other host goes in front in lower case. The branch keeps its case, because git branch
// names are case-sensitive.
TEST(RepoRefKey, LowerCasesOwnerAndNameAndKeepsBranch) {
  const std::string gh = services().github_host;
  EXPECT_EQ(repo_ref_key(gh, "Alice", "Tools"), "alice/tools");
  EXPECT_EQ(repo_ref_key(upper(gh), "Alice", "Tools"), "alice/tools");
  EXPECT_EQ(repo_ref_key("Gitlab.Example.org", "Alice", "Tools", "Dev"),
            "gitlab.example.org:alice/tools#Dev");
  // Equal length is part of the host match: a longer host is another forge.
  EXPECT_EQ(repo_ref_key(gh + ".evil", "a", "b"), gh + ".evil:a/b");
  // Full Unicode lower-casing, not ASCII only.
  EXPECT_EQ(repo_ref_key(gh, "ÄRGER", "İx"), "ärger/i\u0307x");
  EXPECT_EQ(repo_ref_key("gitlab.example.org", "Team/Sub", "App", "Feature/X"),
            "gitlab.example.org:team/sub/app#Feature/X");
}

TEST(LooksLikeGitlabHost, PublicHostOrGitlabPrefix) {
  const std::string gl = services().gitlab_host;
  EXPECT_TRUE(looks_like_gitlab_host(gl));
  EXPECT_TRUE(looks_like_gitlab_host(upper(gl)));
  // The bare prefix is enough for this test, which only sorts hosts by kind. Whether the host is
  // well formed is decided elsewhere: parsing refuses gitlab./group/proj.
  EXPECT_TRUE(looks_like_gitlab_host("gitlab."));
  EXPECT_TRUE(looks_like_gitlab_host("GitLab.Example.org"));
  EXPECT_FALSE(looks_like_gitlab_host("gitlabx.example.org"));
  EXPECT_FALSE(looks_like_gitlab_host("my.gitlab.example.org"));
  EXPECT_FALSE(looks_like_gitlab_host(services().github_host));
}

// Words are compared whole and without regard to case, so GIT, Clone, Gh and REPO vanish while
// "cloned" stays. Options such as --depth are kept as ordinary tokens and would later count as
// unrecognised.
TEST(SplitRefTokens, DropsCloneCommandWords) {
  EXPECT_EQ(split_ref_tokens("GIT Clone --depth 1 a/b;c/d|e,f\tGh REPO cloned"),
            (std::vector<std::string>{"--depth", "1", "a/b", "c/d", "e", "f", "cloned"}));
}

}  // namespace
}  // namespace kestrin
