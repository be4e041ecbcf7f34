/*
 * Builds an in-memory configuration from constants and the loop index alone, with no clock or
 * random source, so two runs with the same count get the same input and their timings can be
 * compared. The settings stay a fixed size, while the repositories grow with the argument and
 * dominate a large document. Each repository is filled as a local record, its nested targets are
 * copied in, and it is then moved into the result.
 */
#pragma once
// A state with every record filled, shared by the benchmarks of the state file.
#include <chrono>
#include <string>

#include "model/app_config.hpp"

namespace kestrin::bench {

using namespace std::chrono;

inline AppConfig build_config(int repos) {
  AppConfig c;
  // The fraction is 0.1234567 s, so the time carries digits below the millisecond instead of
  // falling on a whole second.
  const Timestamp t0 = sys_days{2026y / January / 1} + 123456700ns;
  Settings& s = c.settings;
  s.backup_dir = "/home/user/Backups";
  s.window = WindowGeom{1280, 800, 10, 20, false};
  s.github_user = GhUser{"octo", "Octo", "https://avatars.example/u/1"};
  for (int i = 0; i < 3; ++i) {
    Account a;
    a.id = "github.com:user" + std::to_string(i);
    a.host = "github.com";
    a.login = "user" + std::to_string(i);
    a.added_at = t0;
    a.missing_scopes = {"workflow"};
    s.accounts.push_back(a);
    s.ai_models.push_back({"model-" + std::to_string(i), "Model", "2026-01-01", {"low", "high"}, true});
  }
  for (int i = 0; i < repos; ++i) {
    const std::string n = std::to_string(i);
    RepoEntry r;
    // The index keeps ids distinct; the id is lower case while owner and name keep capitals, as in
    // owner7/repository-7 for Owner7 and Repository-7.
    r.id = "owner" + n + "/repository-" + n;
    r.owner = "Owner" + n;
    r.name = "Repository-" + n;
    r.branch = "main";
    r.added_at = t0 + seconds{i};
    // Values go by position, so they must follow the order of the fields. The etag holds quotation
    // marks, which JSON has to escape.
    r.meta = {"A description of repository " + n + " with some words in it",
              1234 + i,
              "C++",
              false,
              true,
              "W/\"etag" + n + "\"",
              t0,
              "https://avatars.example/p/" + n};
    r.remote = {
        "main",
        "0123456789abcdef0123456789abcdef0123" + n,
        t0,
        CommitInfo{"0123456789abcdef0123456789abcdef01234567", "Fix the build on older compilers", "Dev", t0},
        "Keine Verbindung",
        t0};
    r.ai = AiInfo{"Title " + n,
                  "Tool",
                  "Game " + n,
                  "A summary of a few sentences about the project.",
                  {"pc", "linux", "windows"},
                  "model-1",
                  "0123456",
                  t0};
    r.seen_sha = "0123456789abcdef0123456789abcdef01234567";
    r.seen_at = t0;
    r.source_account = "github.com:user0";
    MirrorTarget t;
    t.id = "t1767225600000";
    t.account = "gitlab.com:user1";
    t.namespace_ = "backups";
    t.name = r.name;
    t.status = "ok";
    t.last_ok = t.last_try = t0;
    for (const char* ref : {"refs/heads/main", "refs/heads/dev", "refs/tags/v1.0", "refs/tags/v2.0"}) {
      t.last_refs[ref] = "0123456789abcdef0123456789abcdef01234567";
    }
    t.releases = {{"v1.0", "0123456789abcdef"}, {"v2.0", "fedcba9876543210"}};
    t.attention_refs = {"refs/heads/x"};
    t.wiki_note = "note";
    // Five entries a minute apart, with the flag true for h = 0, 2 and 4.
    for (int h = 0; h < 5; ++h) t.history.push_back({t0 + minutes{h}, h % 2 == 0, "3 refs written"});
    // Must stay a copy: the refs and history of t are read again below for the mirror and the
    // drive target.
    r.targets.push_back(t);
    r.parts = Parts{true, false, true, true};
    r.rule = "r1767225600000";
    r.mirror = {t0, 123456789, "ok", "fine", {"refs/heads/gone"}, t.last_refs};
    r.rel.notify = r.rel.backup = true;
    r.rel.known = {"v2.0", "v1.0"};
    r.rel.seen = "v2.0";
    r.rel.latest = RelInfo{"v2.0", "Two", "stable", "2026-01-01T00:00:00Z"};
    // Keyed by the tag that seen and latest also name; v1.0 is known but has no saved entry.
    r.rel.saved["v2.0"] =
        SavedRel{"Two", "stable", "2026-01-01T00:00:00Z", t0, "v2.0", {"a.zip", "Release.md"}, 123456};
    r.rel.last_check = t0;
    DriveTarget d;
    d.id = "drive-1767225600000";
    d.account = "google:me@example.com";
    d.status = "ok";
    d.last_ok = d.last_try = t0;
    d.last_refs = "0123456789abcdef";
    d.last_bundle = "bundle.bundle";
    d.folder_id = "folder" + n;
    d.bundles = 3;
    d.bytes = 123456789;
    d.history = t.history;
    d.last_head = "0123456789abcdef0123456789abcdef01234567";
    r.drive.push_back(d);
    c.repos.push_back(std::move(r));
  }
  return c;
}

}  // namespace kestrin::bench
