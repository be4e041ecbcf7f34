/*
 * Turns the whole configuration into JSON text and back through the generic record code, and
 * offers copying, lookup and the choice of parts on the value in memory.
 */
#include "model/app_config.hpp"

namespace kestrin {

Result<AppConfig> read_app_config(std::string_view text) { return read_json<AppConfig>(text); }

Result<std::string> write_app_config(const AppConfig& config) {
  JsonWriter w(JsonWriter::Style::pretty);
  // About 6 KiB per fully used repository; growing costs more than guessing.
  w.reserve(8192 + config.repos.size() * 6144);
  write_value(w, config);
  // The writer notes a bad path while writing, so it is asked only after write_value.
  if (w.bad_path()) return fail(std::string(kBadPathText));
  return w.take();
}

AppConfig clone_app_config(const AppConfig& config) {
  AppConfig c;
  c.version = config.version;
  c.settings = clone_settings(config.settings);
  c.repos.reserve(config.repos.size());
  for (const RepoEntry& r : config.repos) c.repos.push_back(clone_repo_entry(r));
  return c;
}

// The result points into the vector, so adding or removing entries can leave it dangling.
RepoEntry* find_repo_entry(std::vector<RepoEntry>& repos, std::string_view id) {
  for (RepoEntry& r : repos)
    if (r.id == id) return &r;
  return nullptr;
}

Parts effective_parts(const RepoEntry& repo, const Settings& settings) {
  return repo.parts ? *repo.parts : settings.mirror_parts;
}

}  // namespace kestrin
