#pragma once
// A desktop that records what the core asked of it and answers as a test
// scripted. Dialog and clipboard answers come at once, or, while answers are
// held, only when the test delivers them (as the UI thread would, later).
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model/desktop.hpp"

namespace kestrin::test {

struct DesktopCall {
  std::string name;    // the method, such as "open" or "notify"
  std::string detail;  // its main argument as text; for notify "title\nbody"
};

struct RecordedDialog {
  std::string kind;  // "open_file", "save_file" or "pick_folder"
  FileDialog dialog;
};

class RecordingDesktop final : public Desktop {
 public:
  explicit RecordingDesktop(std::vector<std::string> args = {});

  void open_file(FileDialog dialog, Answer<DialogAnswer> answer) override;
  void save_file(FileDialog dialog, Answer<DialogAnswer> answer) override;
  void pick_folder(FileDialog dialog, Answer<DialogAnswer> answer) override;
  Status<> open(const std::string& link_or_path) override;
  Status<> reveal(const std::filesystem::path& item) override;
  void read_clipboard(Answer<std::optional<std::string>> answer) override;
  Status<> write_clipboard(const std::string& text) override;
  Status<> notify(const std::string& title, const std::string& body) override;
  Status<> set_tray_tooltip(const std::string& text) override;
  Status<> rebuild_tray_menu() override;
  Status<> show_window() override;
  Status<> focus_window() override;
  Status<> hide_window() override;
  std::optional<WindowGeometry> window_geometry() override;
  void set_window_geometry(const WindowGeometry& geometry) override;
  void request_exit(int code) override;
  Result<bool> autostart_enabled() override;
  Status<> set_autostart(bool on) override;
  std::vector<std::string> command_line() const override;
  bool started_hidden() const override;

  // Scripting. Dialogs take queued answers in order; with none queued the
  // dialog is closed (no location).
  void queue_dialog_answer(DialogAnswer answer);
  void set_clipboard(std::optional<std::string> text);
  // Every later call of `method` (a name as in DesktopCall) fails with `text`;
  // an empty text clears it.
  void fail(const std::string& method, std::string text);
  void set_geometry(std::optional<WindowGeometry> geometry);
  void hold_answers(bool on);
  // Delivers the answers held so far, in order; answers how many.
  std::size_t deliver_held();
  // Drops the answers held so far without delivering them, as a shell that lost its dialogs would.
  std::size_t drop_held();

  // Inspection.
  std::vector<DesktopCall> calls() const;
  std::vector<DesktopCall> calls_named(const std::string& name) const;
  std::vector<RecordedDialog> dialogs() const;
  std::optional<std::string> clipboard() const;
  std::string tooltip() const;
  bool window_visible() const;
  bool autostart() const;
  std::optional<int> exit_code() const;

 private:
  Status<> record(const std::string& name, std::string detail);
  void dialog(const char* kind, FileDialog dialog, Answer<DialogAnswer> answer);
  void answer_or_hold(std::function<void()> deliver);

  const std::vector<std::string> args_;
  mutable std::mutex mu_;
  std::vector<DesktopCall> calls_;
  std::vector<RecordedDialog> dialogs_;
  std::deque<DialogAnswer> dialog_answers_;
  std::map<std::string, std::string> failures_;
  std::optional<std::string> clipboard_;
  std::optional<WindowGeometry> geometry_;
  std::string tooltip_;
  bool visible_ = false;
  bool autostart_ = false;
  std::optional<int> exit_code_;
  bool holding_ = false;
  std::vector<std::function<void()>> held_;
};

}  // namespace kestrin::test
