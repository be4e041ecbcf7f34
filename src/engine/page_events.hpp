#pragma once
// The events to the page that need no repository view: the run state and the
// next check, removed repositories, toasts and download progress. Every
// payload is written by our own JSON writer; a send that fails is dropped, and
// the state change it described stands. Call with no lock of the state held.
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/engine_state.hpp"
#include "model/json_record.hpp"

namespace kestrin {

template <>
struct JsonRecord<RunState> {
  static constexpr std::string_view name = "RunState";
  static constexpr auto fields = std::tuple{
      field("running", &RunState::running),
      field("total", &RunState::total),
      field("done", &RunState::done),
      field("trigger", &RunState::trigger),
      field("startedAt", &RunState::started_at),
      field("cancelling", &RunState::cancelling),
  };
};

// Hands one payload to the sink; an exception from the sink is dropped.
void send_event(EventSink& sink, const std::string& event, std::string payload_json);

// "repo-removed" with the id as a JSON string.
void emit_repo_removed(EngineState& state, const std::string& id);

// A repository's view is built from a copy, outside the state lock, and sent afterwards; a removal can
// come in between. Read the mark before taking the copy: the view goes out as "repo-updated" only when
// no "repo-removed" for the id went out since, so a removed row never comes back.
std::uint64_t repo_removal_mark(EngineState& state, const std::string& id);
void send_repo_view(EngineState& state, const std::string& id, std::uint64_t mark, std::string view_json);

// "run-state" from a copy of the run state, then "next-check" with the next
// automatic check or null, computed after the copy's lock was released.
void emit_run_state(EngineState& state);

// The free-object payloads keep their keys in alphabetical order.
// {"kind","text"}; kind is "success" or "error".
std::string toast_json(std::string_view kind, std::string_view text);
void emit_toast(EngineState& state, std::string_view kind, std::string_view text);

// {"activity":{"kind":"downloading","received","speed","total"},"id"}; a speed
// that is not finite and an unknown total are null.
std::string repo_progress_json(std::string_view id, const RepoDownloading& progress);
void emit_repo_progress(EngineState& state, std::string_view id, const RepoDownloading& progress);

}  // namespace kestrin
