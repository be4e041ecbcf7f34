/*
 * Answers git's smart HTTP requests on a fake server by running git http-backend as a CGI child,
 * and gives fixtures the helpers that build, commit to, push and read repositories. A request
 * enters at answer(): the hook may reply to it, otherwise its body goes into a file that becomes
 * the child's stdin, and cgi_reply() turns the child's output into the reply. Fixture helpers and
 * requests alike start git through run_git_child(), so they share its time limit and dropped
 * variables. The hook is shared between the test and the request handlers under hook_mu_.
 */
#include "support/git_backend.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "model/child_process.hpp"

namespace kestrin::test {
namespace fs = std::filesystem;

namespace {

// A git hook or the test's own shell may have set these; they would point a fixture's git elsewhere.
const std::vector<std::string> kDropped = {
    "GIT_DIR",        "GIT_WORK_TREE",         "GIT_INDEX_FILE",  "GIT_OBJECT_DIRECTORY",
    "GIT_COMMON_DIR", "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT"};

// "-C" goes before the subcommand because git takes it as a global option: folder /tmp/w with
// {"add", "--all"} runs "git -C /tmp/w add --all". A failure is only returned, so each caller
// decides what it means.
ChildResult run_git_child(const std::optional<fs::path>& folder, const std::vector<std::string>& args,
                          std::vector<std::pair<std::string, std::string>> env = {},
                          std::optional<fs::path> stdin_file = std::nullopt) {
  ChildOptions o;
  o.argv = {"git"};
  if (folder) o.argv.insert(o.argv.end(), {"-C", folder->string()});
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = std::move(env);
  o.env_drop = kDropped;
  o.stdin_file = std::move(stdin_file);
  o.time_limit = std::chrono::seconds(120);
  return run_child_process(o);
}

// The first match wins and its value is returned raw, without percent-decoding. A missing key and
// an empty value both give "". Asked for "service",
// "/octo/tool.git/info/refs?service=git-upload-pack" gives "git-upload-pack".
std::string query_value(const std::string& target, const std::string& key) {
  const std::size_t q = target.find('?');
  if (q == std::string::npos) return {};
  std::string_view query = std::string_view(target).substr(q + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (pair.starts_with(key + "=")) return std::string(pair.substr(key.size() + 1));
    // The last pair must leave the loop here: npos + 1 wraps to 0, so the next line would remove
    // nothing and the loop would never end.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

// The CGI answer: header lines up to a blank line, then the body.
FakeReply cgi_reply(const std::string& out) {
  FakeReply reply;
  // `end` is where the headers stop and `body` lies past the blank line. "Status: 404 Not
  // Found\r\n\r\nno" gives 21 and 25. Output without a blank line counts as headers alone, with an
  // empty body.
  std::size_t end = out.find("\r\n\r\n");
  std::size_t body = end == std::string::npos ? std::string::npos : end + 4;
  if (end == std::string::npos) {
    end = out.find("\n\n");
    body = end == std::string::npos ? out.size() : end + 2;
  }
  std::string_view head = std::string_view(out).substr(0, std::min(end, out.size()));
  reply.content_type = "application/octet-stream";
  while (!head.empty()) {
    std::size_t eol = head.find('\n');
    std::string_view line = head.substr(0, eol);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      const std::string name(line.substr(0, colon));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (name == "Status") {
        // CGI sends the code with its reason, as in "404 Not Found", so only the first three
        // characters are converted. Without a Status line the reply keeps its default status.
        reply.status = std::stoi(std::string(value.substr(0, 3)));
      } else if (name == "Content-Type") {
        reply.content_type = std::string(value);
      } else {
        reply.headers.emplace_back(name, std::string(value));
      }
    }
    if (eol == std::string_view::npos) break;
    head.remove_prefix(eol + 1);
  }
  reply.body = body < out.size() ? out.substr(body) : std::string();
  return reply;
}

}  // namespace

GitBackend::GitBackend(FakeServer& server) : server_(server) {}

// answer() depends on this layout: its GIT_PROJECT_ROOT (root and host) joined with PATH_INFO
// ("/octo/tool.git/...") must lead to this same folder.
fs::path GitBackend::folder(const std::string& host, const std::string& repo) const {
  return dir_.path() / host / (repo + ".git");
}

fs::path GitBackend::create(const std::string& host, const std::string& repo) {
  const fs::path bare = folder(host, repo);
  fs::create_directories(bare);
  // Naming the branch keeps HEAD on main whatever init.defaultBranch says in the user's git
  // configuration.
  git_in(std::nullopt, {"init", "--quiet", "--bare", "--initial-branch=main", bare.string()});
  serve(host, repo);
  return bare;
}

// GET carries the ref advertisement, POST the fetch or push itself. The handlers keep `this`, so
// this object must outlive any request the server still passes to them.
void GitBackend::serve(const std::string& host, const std::string& repo) {
  for (const char* method : {"GET", "POST"}) {
    server_.on(
        method, "/" + repo + ".git/*",
        [this, host, repo](const FakeRequest& req) { return answer(req, host, repo); }, host);
  }
}

void GitBackend::set_hook(GitHook hook) {
  std::lock_guard lock(hook_mu_);
  hook_ = std::move(hook);
}

FakeReply GitBackend::answer(const FakeRequest& req, const std::string& host, const std::string& repo) {
  const std::string path = req.path();
  std::string service = query_value(req.target, "service");
  // Only info/refs names its service in the query; the POSTs name it as the last path segment, so
  // "/octo/tool.git/git-receive-pack" gives "git-receive-pack".
  if (service.empty()) service = path.substr(path.rfind('/') + 1);
  GitHook hook;
  {
    // The hook is copied under the lock but called outside it, so a hook that stalls holds up no
    // other request and may itself call set_hook().
    std::lock_guard lock(hook_mu_);
    hook = hook_;
  }
  if (hook) {
    if (std::optional<FakeReply> reply = hook(GitRequest{req, host, repo, service, folder(host, repo)}))
      return *reply;
  }

  static std::atomic<int> counter{0};
  // Requests may run at the same time, so each takes a number of its own and cannot overwrite
  // another's input.
  const fs::path input = dir_.path() / (".request-" + std::to_string(++counter));
  {
    std::ofstream out(input, std::ios::binary);
    out << req.body;  // already without its transfer and content encoding
  }
  const std::size_t q = req.target.find('?');
  // GIT_HTTP_EXPORT_ALL lets git serve repositories that lack a git-daemon-export-ok file.
  // CONTENT_LENGTH is counted from the stored body, since the length the client sent may be that
  // of the encoded one.
  std::vector<std::pair<std::string, std::string>> env = {
      {"GIT_PROJECT_ROOT", (dir_.path() / host).string()},
      {"GIT_HTTP_EXPORT_ALL", "1"},
      {"PATH_INFO", path},
      {"QUERY_STRING", q == std::string::npos ? "" : req.target.substr(q + 1)},
      {"REQUEST_METHOD", req.method},
      {"CONTENT_TYPE", req.header("Content-Type")},
      {"CONTENT_LENGTH", std::to_string(req.body.size())},
      {"GIT_PROTOCOL", req.header("Git-Protocol")},
      {"REMOTE_ADDR", "127.0.0.1"},
      // A user name makes git http-backend accept pushes.
      {"REMOTE_USER", "tester"},
  };
  const ChildResult cgi = run_git_child(std::nullopt, {"http-backend"}, std::move(env), input);
  fs::remove(input);
  // A failed child that still wrote something may have sent its own CGI error, so that output is
  // parsed; only silence becomes a 500.
  if (!cgi.succeeded() && cgi.out.empty()) return FakeReply::text("git http-backend failed: " + cgi.err, 500);
  return cgi_reply(cgi.out);
}

std::string git_in(const std::optional<fs::path>& folder, const std::vector<std::string>& args) {
  const ChildResult r = run_git_child(folder, args,
                                      {{"GIT_AUTHOR_NAME", "Kestrin Test"},
                                       {"GIT_AUTHOR_EMAIL", "test@kestrin.invalid"},
                                       {"GIT_COMMITTER_NAME", "Kestrin Test"},
                                       {"GIT_COMMITTER_EMAIL", "test@kestrin.invalid"},
                                       {"GIT_TERMINAL_PROMPT", "0"}});
  std::string cmd;
  for (const std::string& a : args) cmd += " " + a;
  // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. The test
  // is marked failed but runs on with "".
  EXPECT_TRUE(r.succeeded()) << "git" << cmd << ": " << r.err << r.start_error;
  if (!r.succeeded()) return {};
  std::string out = r.out;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

fs::path make_work_tree(const fs::path& folder) {
  fs::create_directories(folder);
  git_in(std::nullopt, {"init", "--quiet", "--initial-branch=main", folder.string()});
  return folder;
}

// "--all" also commits whatever else changed in the work tree. "--allow-empty" lets the same
// content be committed twice, which git would otherwise refuse.
std::string commit_file(const fs::path& work, const std::string& file, const std::string& content,
                        const std::string& message) {
  const fs::path target = work / file;
  fs::create_directories(target.parent_path());
  {
    // The inner scope closes the stream, so the content is on disk before git add reads it.
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out << content;
  }
  git_in(work, {"add", "--all"});
  git_in(work, {"commit", "--quiet", "--allow-empty", "-m", message});
  return git_in(work, {"rev-parse", "HEAD"});
}

void push_to(const fs::path& work, const fs::path& bare, const std::vector<std::string>& refspecs) {
  std::vector<std::string> args = {"push", "--quiet", bare.string()};
  args.insert(args.end(), refspecs.begin(), refspecs.end());
  git_in(work, args);
}

// "--prune" deletes only refs the refspecs cover, so refs in `bare` outside heads, tags and notes
// stay.
void push_mirror_to(const fs::path& work, const fs::path& bare) {
  std::vector<std::string> args = {"push", "--quiet", "--prune", bare.string()};
  args.insert(args.end(), kForcedMirrorRefspecs.begin(), kForcedMirrorRefspecs.end());
  git_in(work, args);
}

// Does not use git_in(), because there a missing ref would fail the test. For an annotated tag
// this is the id of the tag object, not of its commit.
std::string ref_id(const fs::path& repo, const std::string& ref) {
  ChildResult r = run_git_child(repo, {"rev-parse", "--verify", "--quiet", ref});
  if (!r.succeeded()) return {};
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

}  // namespace kestrin::test
