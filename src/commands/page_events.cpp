/*
 * Turns engine changes into page events and tray texts. connect_page_events installs the hooks;
 * from then on a change of one repository runs emit_repo_updated, and a snapshot request runs
 * emit_snapshot, which also refreshes the tooltip. Views are built from copies taken out of the
 * configuration, so its lock is not held during building and sending.
 */
#include "commands/page_events.hpp"

#include <fmt/format.h>

#include "commands/snapshot.hpp"
#include "model/text.hpp"

namespace kestrin {

void emit_repo_updated(EngineState& state, const std::string& id) {
  struct Copy {
    RepoEntry repo;
    Settings settings;
  };
  // Read before the copy: if the repository is removed after this point, the mark passed to
  // send_repo_view is older than the removal. Read afterwards, it could already include a removal
  // that the copied entry does not show.
  const std::uint64_t removals = repo_removal_mark(state, id);
  const std::optional<Copy> copy = state.config.with([&](const AppConfig& c) -> std::optional<Copy> {
    for (const RepoEntry& r : c.repos)
      if (r.id == id) return Copy{clone_repo_entry(r), clone_settings(c.settings)};
    return std::nullopt;
  });
  if (!copy) {
    emit_repo_removed(state, id);
    return;
  }
  send_repo_view(state, id, removals, write_repo_view(build_repo_view(state, copy->repo, copy->settings)));
}

void emit_snapshot(EngineState& state) {
  const UiSnapshot snapshot = get_snapshot(state);
  send_event(state.events(), "snapshot", write_snapshot(snapshot));
  update_tray_tooltip(state, snapshot.repos);
}

// Five views with one "outdated", one "missing" and one "error" count as 2 updates and 1 failure,
// and the "up to date" part is left out.
std::string tray_tooltip_text(const std::vector<RepoView>& views) {
  const bool english = ui_english();
  std::size_t updates = 0, failures = 0;
  for (const RepoView& v : views) {
    if (v.status == "outdated" || v.status == "missing") ++updates;
    if (v.status == "error") ++failures;
  }
  auto piece = [&](const char* german, const char* english_text, std::size_t n) {
    return fmt::format(fmt::runtime(english ? english_text : german), n);
  };
  std::string text = piece("Kestrin \u2013 {} Repositories", "Kestrin \u2013 {} repositories", views.size());
  if (updates > 0) text += piece(" \u00B7 {} mit Update", " \u00B7 {} with updates", updates);
  if (failures > 0) text += piece(" \u00B7 {} Fehler", " \u00B7 {} failed", failures);
  if (!views.empty() && updates == 0 && failures == 0)
    text += english ? " \u00B7 all up to date" : " \u00B7 alles aktuell";
  return text;
}

void update_tray_tooltip(EngineState& state, const std::vector<RepoView>& views) {
  (void)state.desktop().set_tray_tooltip(tray_tooltip_text(views));
}

void update_tray_tooltip(EngineState& state) { update_tray_tooltip(state, build_repo_views(state)); }

void connect_page_events(EngineState& state) {
  state.set_repo_updated_hook(emit_repo_updated);
  state.set_snapshot_hook([](EngineState& s) { emit_snapshot(s); });
  state.set_tray_changed_hook([](EngineState& s) { update_tray_tooltip(s); });
}

}  // namespace kestrin
