/*
 * Turns engine state into JSON payloads and hands them to the event sink, all of them through
 * send_event. The number of removals per id in removals_sent ties two events together: a sender
 * takes the mark, builds its view, and send_repo_view sends it only if the number is still the
 * same. Counting, comparing and the sends that depend on them happen under that one lock.
 */
#include "engine/page_events.hpp"

namespace kestrin {

void send_event(EventSink& sink, const std::string& event, std::string payload_json) {
  try {
    sink.emit(event, std::move(payload_json));
  } catch (...) {
    // The page catches up with the next event or snapshot.
  }
}

void emit_repo_removed(EngineState& state, const std::string& id) {
  std::string payload;
  append_json_string(payload, id);
  // Counted and sent under one lock, so a view checked against the count cannot slip in between.
  state.removals_sent.with([&](std::unordered_map<std::string, std::uint64_t>& sent) {
    // Goes up even when the send then fails, so a view built before the removal is held back
    // either way.
    ++sent[id];
    send_event(state.events(), "repo-removed", std::move(payload));
  });
}

std::uint64_t repo_removal_mark(EngineState& state, const std::string& id) {
  return state.removals_sent.with([&](const std::unordered_map<std::string, std::uint64_t>& sent) {
    const auto it = sent.find(id);
    return it == sent.end() ? std::uint64_t{0} : it->second;
  });
}

void send_repo_view(EngineState& state, const std::string& id, std::uint64_t mark, std::string view_json) {
  state.removals_sent.with([&](const std::unordered_map<std::string, std::uint64_t>& sent) {
    const auto it = sent.find(id);
    // An id never removed counts as 0, as in repo_removal_mark. With mark 0 and one removal since,
    // 1 differs from 0 and the view is dropped; an id removed once and then added again gets mark
    // 1, and its new views pass.
    if ((it == sent.end() ? 0 : it->second) != mark) return;
    send_event(state.events(), "repo-updated", std::move(view_json));
  });
}

void emit_run_state(EngineState& state) {
  const RunState run = state.run.copy();
  // A value the writer cannot turn into JSON sends no event, and the other event of the pair still
  // gets its turn.
  if (auto payload = write_json_compact(run)) send_event(state.events(), "run-state", std::move(*payload));
  const std::optional<Timestamp> next = state.next_check_due();
  if (auto payload = write_json_compact(next)) send_event(state.events(), "next-check", std::move(*payload));
}

std::string toast_json(std::string_view kind, std::string_view text) {
  JsonWriter w(JsonWriter::Style::compact);
  w.begin_object();
  w.key("kind");
  w.string(kind);
  w.key("text");
  w.string(text);
  w.end_object();
  return w.take();
}

void emit_toast(EngineState& state, std::string_view kind, std::string_view text) {
  send_event(state.events(), "toast", toast_json(kind, text));
}

std::string repo_progress_json(std::string_view id, const RepoDownloading& progress) {
  JsonWriter w(JsonWriter::Style::compact);
  w.begin_object();
  w.key("activity");
  w.begin_object();
  w.key("kind");
  w.string("downloading");
  w.key("received");
  w.u64(progress.received);
  w.key("speed");
  w.f64(progress.speed);
  w.key("total");
  write_value(w, progress.total);
  w.end_object();
  w.key("id");
  w.string(id);
  w.end_object();
  return w.take();
}

void emit_repo_progress(EngineState& state, std::string_view id, const RepoDownloading& progress) {
  send_event(state.events(), "repo-progress", repo_progress_json(id, progress));
}

}  // namespace kestrin
