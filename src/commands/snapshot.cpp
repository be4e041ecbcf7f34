/*
 * Gathers the page's view of the state and turns it into compact JSON. get_snapshot fetches each
 * part with a call of its own, so the parts need not stem from the same instant. The settings
 * inside UiSnapshot still hold the real secrets; masking happens when write_snapshot walks the
 * fields through the PageSettings codec.
 */
#include "commands/snapshot.hpp"

#include <tuple>
#include <type_traits>

#include "model/text.hpp"

namespace kestrin {
namespace {

template <class M>
void write_page_setting(JsonWriter& w, const Field<Settings, M>& f, const Settings& s) {
  w.key(f.key);
  const M& value = s.*(f.member);
  // The form is chosen by the member's type and not by its key, so a further Secret field in the
  // record is masked without a change here.
  if constexpr (std::is_same_v<M, Secret>) {
    write_value(w, secret_for_page(value));
  } else if constexpr (std::is_same_v<M, std::optional<WindowGeom>>) {
    w.null();
  } else if constexpr (std::is_same_v<M, std::optional<std::filesystem::path>>) {
    if (value) {
      w.string(value->native());  // invalid sequences become U+FFFD
    } else {
      w.null();
    }
  } else {
    write_value(w, value);
  }
}

std::string path_text(const std::filesystem::path& path) { return to_valid_utf8(path.native()); }

}  // namespace

std::optional<std::string> secret_for_page(const Secret& secret) {
  if (!trimmed_secret(secret)) return std::nullopt;
  return std::string(kSecretMask);
}

void JsonCodec<PageSettings>::write(JsonWriter& w, const PageSettings& v) {
  w.begin_object();
  // The comma fold runs left to right, which keeps the keys in the order of the record.
  std::apply([&](const auto&... f) { (write_page_setting(w, f, v.value), ...); },
             JsonRecord<Settings>::fields);
  w.end_object();
}

std::vector<RepoView> build_repo_views(const EngineState& state) {
  struct Copy {
    std::vector<RepoEntry> repos;
    Settings settings;
  };
  const Copy copy = state.config.with([](const AppConfig& c) {
    return Copy{c.repos, clone_settings(c.settings)};
  });
  std::vector<RepoView> views;
  views.reserve(copy.repos.size());
  for (const RepoEntry& repo : copy.repos) views.push_back(build_repo_view(state, repo, copy.settings));
  return views;
}

UiSnapshot get_snapshot(EngineState& state) {
  UiSnapshot s;
  s.settings.value = state.settings_snapshot();
  // The writer puts null for the window anyway; clearing it keeps the geometry out of the value
  // too.
  s.settings.value.window.reset();
  s.repos = build_repo_views(state);
  s.run = state.run.copy();
  s.next_check_at = state.next_check_due();
  const AppPaths& paths = state.paths();
  s.paths = {path_text(paths.data_folder), path_text(paths.config_file), paths.portable,
             path_text(suggested_backup_folder(paths))};
  auto autostart = state.desktop().autostart_enabled();
  // ok() is tested first, so value() is not asked of a failed query.
  s.autostart_active = autostart.ok() && autostart.value();
  return s;
}

std::string write_snapshot(const UiSnapshot& snapshot) {
  JsonWriter w(JsonWriter::Style::compact);
  write_value(w, snapshot);
  return w.take();
}

}  // namespace kestrin
