#pragma once
// The events to the page that carry repository views: "repo-updated" (or
// "repo-removed" for an id no repository has) and "snapshot", with the tray
// tooltip that follows them. Each copies what it needs under one lock at a
// time and builds the views with no lock held; call with no lock of the state
// held. A send that fails is dropped.
#include <string>
#include <vector>

#include "commands/repo_view.hpp"
#include "engine/engine_state.hpp"
#include "engine/page_events.hpp"

namespace kestrin {

// The view of the first repository with exactly this id, or "repo-removed"
// with the id when there is none.
void emit_repo_updated(EngineState& state, const std::string& id);

// Builds the snapshot once, sends "snapshot", then sets the tray tooltip from
// the same views, also when sending failed.
void emit_snapshot(EngineState& state);

// "Kestrin – {n} Repositories", then " · {k} mit Update" for the outdated and
// missing ones, " · {m} Fehler" for the failed ones, or " · alles aktuell"
// when there are repositories and neither; in the current language.
std::string tray_tooltip_text(const std::vector<RepoView>& views);

// Sets the tooltip; a failure of the desktop is ignored.
void update_tray_tooltip(EngineState& state, const std::vector<RepoView>& views);
void update_tray_tooltip(EngineState& state);

// Makes every change of a repository's activity send its view, every snapshot request of the engine send
// the snapshot, and every tray refresh of the engine recount the tooltip.
void connect_page_events(EngineState& state);

}  // namespace kestrin
