/*
 * Logs the desktop calls made on it and answers them from state a test has scripted. Calls that
 * return a status go through record, which logs them and looks up a scripted failure; those that
 * change state do so only once it has succeeded. Dialogs and clipboard reads settle their answer
 * at the time of the call, then hand it to answer_or_hold, which delivers it or stores it for
 * deliver_held. One mutex guards everything but the constant arguments, and answer callbacks run
 * outside it.
 */
#include "support/recording_desktop.hpp"

#include <fmt/format.h>

namespace kestrin::test {

RecordingDesktop::RecordingDesktop(std::vector<std::string> args) : args_(std::move(args)) {}

// Logs before looking up the failure, so a call scripted to fail still appears in calls(). The
// lock is released on return, so callers must take it again to change state.
Status<> RecordingDesktop::record(const std::string& name, std::string detail) {
  std::lock_guard lock(mu_);
  calls_.push_back({name, std::move(detail)});
  auto it = failures_.find(name);
  // Qualified because the member fail, which scripts failures, hides the namespace function of
  // that name.
  if (it != failures_.end()) return kestrin::fail(it->second);
  return ok_unit;
}

void RecordingDesktop::answer_or_hold(std::function<void()> deliver) {
  {
    std::lock_guard lock(mu_);
    if (holding_) {
      held_.push_back(std::move(deliver));
      return;
    }
  }
  // Runs with the lock released, because the callback may call this desktop again and mu_ is not
  // recursive.
  deliver();
}

void RecordingDesktop::dialog(const char* kind, FileDialog dialog, Answer<DialogAnswer> answer) {
  std::optional<DialogAnswer> scripted;
  {
    std::lock_guard lock(mu_);
    calls_.push_back({kind, dialog.title});
    dialogs_.push_back({kind, dialog});
    // The queue is shared by all three dialog kinds: the next dialog takes the front answer
    // whatever its kind.
    if (!dialog_answers_.empty()) {
      scripted.emplace(std::move(dialog_answers_.front()));
      dialog_answers_.pop_front();
    }
  }
  DialogAnswer a = scripted ? std::move(*scripted) : DialogAnswer(std::optional<std::filesystem::path>{});
  // The answer is already chosen here, so answers queued while this one is held go to later
  // dialogs. Both captures are moved out when it runs, so each delivery is good for one run.
  answer_or_hold([answer = std::move(answer), a = std::move(a)]() mutable { answer(std::move(a)); });
}

void RecordingDesktop::open_file(FileDialog d, Answer<DialogAnswer> a) {
  dialog("open_file", std::move(d), std::move(a));
}
void RecordingDesktop::save_file(FileDialog d, Answer<DialogAnswer> a) {
  dialog("save_file", std::move(d), std::move(a));
}
void RecordingDesktop::pick_folder(FileDialog d, Answer<DialogAnswer> a) {
  dialog("pick_folder", std::move(d), std::move(a));
}

Status<> RecordingDesktop::open(const std::string& link_or_path) { return record("open", link_or_path); }
Status<> RecordingDesktop::reveal(const std::filesystem::path& item) {
  return record("reveal", item.string());
}

void RecordingDesktop::read_clipboard(Answer<std::optional<std::string>> answer) {
  std::optional<std::string> text;
  {
    std::lock_guard lock(mu_);
    calls_.push_back({"read_clipboard", ""});
    // Copied at the time of the call: a held read delivers this text even if the clipboard changes
    // before delivery.
    text = clipboard_;
  }
  answer_or_hold([answer = std::move(answer), text = std::move(text)]() mutable { answer(std::move(text)); });
}

Status<> RecordingDesktop::write_clipboard(const std::string& text) {
  auto s = record("write_clipboard", text);
  // A scripted failure leaves the clipboard as it was, while the attempted text stays in the log.
  if (s) {
    std::lock_guard lock(mu_);
    clipboard_ = text;
  }
  return s;
}

Status<> RecordingDesktop::notify(const std::string& title, const std::string& body) {
  return record("notify", title + "\n" + body);
}

Status<> RecordingDesktop::set_tray_tooltip(const std::string& text) {
  auto s = record("set_tray_tooltip", text);
  if (s) {
    std::lock_guard lock(mu_);
    tooltip_ = text;
  }
  return s;
}

Status<> RecordingDesktop::rebuild_tray_menu() { return record("rebuild_tray_menu", ""); }

Status<> RecordingDesktop::show_window() {
  auto s = record("show_window", "");
  if (s) {
    std::lock_guard lock(mu_);
    visible_ = true;
  }
  return s;
}

Status<> RecordingDesktop::focus_window() { return record("focus_window", ""); }

Status<> RecordingDesktop::hide_window() {
  auto s = record("hide_window", "");
  if (s) {
    std::lock_guard lock(mu_);
    visible_ = false;
  }
  return s;
}

std::optional<WindowGeometry> RecordingDesktop::window_geometry() {
  std::lock_guard lock(mu_);
  calls_.push_back({"window_geometry", ""});
  return geometry_;
}

void RecordingDesktop::set_window_geometry(const WindowGeometry& g) {
  std::lock_guard lock(mu_);
  // A maximized 800 by 600 window is logged as "800x600 maximized", a normal one as "800x600".
  calls_.push_back(
      {"set_window_geometry", fmt::format("{}x{}{}", g.width, g.height, g.maximized ? " maximized" : "")});
  geometry_ = g;
}

void RecordingDesktop::request_exit(int code) {
  std::lock_guard lock(mu_);
  calls_.push_back({"request_exit", std::to_string(code)});
  exit_code_ = code;
}

Result<bool> RecordingDesktop::autostart_enabled() {
  auto s = record("autostart_enabled", "");
  if (!s) return kestrin::fail(s.error());
  std::lock_guard lock(mu_);
  return autostart_;
}

Status<> RecordingDesktop::set_autostart(bool on) {
  auto s = record("set_autostart", on ? "on" : "off");
  if (s) {
    std::lock_guard lock(mu_);
    autostart_ = on;
  }
  return s;
}

std::vector<std::string> RecordingDesktop::command_line() const { return args_; }
bool RecordingDesktop::started_hidden() const { return started_hidden_from(args_); }

void RecordingDesktop::queue_dialog_answer(DialogAnswer answer) {
  std::lock_guard lock(mu_);
  dialog_answers_.push_back(std::move(answer));
}

void RecordingDesktop::set_clipboard(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  clipboard_ = std::move(text);
}

void RecordingDesktop::fail(const std::string& method, std::string text) {
  std::lock_guard lock(mu_);
  // Empty text means no failure, so an entry in failures_ always carries a message.
  if (text.empty())
    failures_.erase(method);
  else
    failures_[method] = std::move(text);
}

void RecordingDesktop::set_geometry(std::optional<WindowGeometry> geometry) {
  std::lock_guard lock(mu_);
  geometry_ = geometry;
}

// Turning holding off affects later answers only; those already held stay until deliver_held or
// drop_held.
void RecordingDesktop::hold_answers(bool on) {
  std::lock_guard lock(mu_);
  holding_ = on;
}

std::size_t RecordingDesktop::deliver_held() {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard lock(mu_);
    // Taking the whole list under the lock lets callbacks run without it. An answer that a
    // callback causes to be held lands in the fresh list, so it waits for the next delivery and is
    // not counted here.
    held.swap(held_);
  }
  for (auto& d : held) d();
  return held.size();
}

std::size_t RecordingDesktop::drop_held() {
  // Declared outside the locked block so that the dropped callbacks are destroyed after the lock
  // is released.
  std::vector<std::function<void()>> held;
  {
    std::lock_guard lock(mu_);
    held.swap(held_);
  }
  return held.size();
}

std::vector<DesktopCall> RecordingDesktop::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<DesktopCall> RecordingDesktop::calls_named(const std::string& name) const {
  std::lock_guard lock(mu_);
  std::vector<DesktopCall> out;
  for (const auto& c : calls_)
    if (c.name == name) out.push_back(c);
  return out;
}

std::vector<RecordedDialog> RecordingDesktop::dialogs() const {
  std::lock_guard lock(mu_);
  return dialogs_;
}

std::optional<std::string> RecordingDesktop::clipboard() const {
  std::lock_guard lock(mu_);
  return clipboard_;
}

std::string RecordingDesktop::tooltip() const {
  std::lock_guard lock(mu_);
  return tooltip_;
}

bool RecordingDesktop::window_visible() const {
  std::lock_guard lock(mu_);
  return visible_;
}

bool RecordingDesktop::autostart() const {
  std::lock_guard lock(mu_);
  return autostart_;
}

std::optional<int> RecordingDesktop::exit_code() const {
  std::lock_guard lock(mu_);
  return exit_code_;
}

}  // namespace kestrin::test
