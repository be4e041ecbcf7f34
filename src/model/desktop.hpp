#pragma once
// The desktop as the core sees it: dialogs, opener, clipboard, notifications,
// tray, window, exit and autostart, and how the program was started. The GTK
// shell implements it; tests use a recording fake. Events to the page go
// through EventSink (model/events.hpp).
//
// Every method may be called from any thread; the shell carries the work to
// its UI thread. Dialogs and clipboard reads answer through a callback, called
// exactly once on the UI thread, so that the UI thread itself never blocks on
// them; a worker thread waits on them with the `ask_*` helpers below.
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/result.hpp"

namespace kestrin {

template <class T>
using Answer = std::function<void(T)>;

// A chosen location, none when the dialog was closed, or the shell's text
// when the chosen location cannot be turned into a local path.
using DialogAnswer = Result<std::optional<std::filesystem::path>>;

struct FileFilter {
  std::string name;                   // shown to the user
  std::vector<std::string> patterns;  // such as "*.json"
};

struct FileDialog {
  std::string title;
  std::optional<std::filesystem::path> start_folder;
  std::string suggested_name;  // save dialogs only
  std::vector<FileFilter> filters;
};

// The main window's place in logical pixels; x and y are none where the
// window system does not tell them.
struct WindowGeometry {
  double width = 0, height = 0;
  std::optional<double> x, y;
  bool maximized = false;
  bool minimized = false;
  bool operator==(const WindowGeometry&) const = default;
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Dialogs are modal to the main window when it exists.
  virtual void open_file(FileDialog dialog, Answer<DialogAnswer> answer) = 0;
  virtual void save_file(FileDialog dialog, Answer<DialogAnswer> answer) = 0;
  virtual void pick_folder(FileDialog dialog, Answer<DialogAnswer> answer) = 0;

  // A web link in the browser, a folder in the file manager, a file in its
  // program. A failure answers the shell's text.
  virtual Status<> open(const std::string& link_or_path) = 0;
  // The containing folder in the file manager with the item selected.
  virtual Status<> reveal(const std::filesystem::path& item) = 0;

  // Text on the clipboard, none when there is none.
  virtual void read_clipboard(Answer<std::optional<std::string>> answer) = 0;
  virtual Status<> write_clipboard(const std::string& text) = 0;

  virtual Status<> notify(const std::string& title, const std::string& body) = 0;

  virtual Status<> set_tray_tooltip(const std::string& text) = 0;
  // Builds the tray menu again in the current language; a failure keeps the old one.
  virtual Status<> rebuild_tray_menu() = 0;

  virtual Status<> show_window() = 0;
  virtual Status<> focus_window() = 0;
  virtual Status<> hide_window() = 0;
  // None while there is no main window.
  virtual std::optional<WindowGeometry> window_geometry() = 0;
  virtual void set_window_geometry(const WindowGeometry& geometry) = 0;

  // Ends the program with `code` once the event loop gets to it.
  virtual void request_exit(int code) = 0;

  // The per-user autostart entry, which starts the program with "--minimized".
  virtual Result<bool> autostart_enabled() = 0;
  virtual Status<> set_autostart(bool on) = 0;

  // The program's arguments, without the program's own name.
  virtual std::vector<std::string> command_line() const = 0;
  virtual bool started_hidden() const = 0;
};

// Whether the arguments ask for a start without a window.
inline bool started_hidden_from(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--minimized" || a == "--hidden") return true;
  return false;
}

// Turns a callback answer into a future a worker thread can wait on. Never
// wait on it on the UI thread: the answer is delivered there.
template <class T, class Start>
std::future<T> ask(Start&& start) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  std::forward<Start>(start)([promise](T value) { promise->set_value(std::move(value)); });
  return future;
}

inline std::future<DialogAnswer> ask_open_file(Desktop& d, FileDialog dialog) {
  return ask<DialogAnswer>([&](Answer<DialogAnswer> a) { d.open_file(std::move(dialog), std::move(a)); });
}
inline std::future<DialogAnswer> ask_save_file(Desktop& d, FileDialog dialog) {
  return ask<DialogAnswer>([&](Answer<DialogAnswer> a) { d.save_file(std::move(dialog), std::move(a)); });
}
inline std::future<DialogAnswer> ask_folder(Desktop& d, FileDialog dialog) {
  return ask<DialogAnswer>([&](Answer<DialogAnswer> a) { d.pick_folder(std::move(dialog), std::move(a)); });
}
inline std::future<std::optional<std::string>> ask_clipboard(Desktop& d) {
  return ask<std::optional<std::string>>(
      [&](Answer<std::optional<std::string>> a) { d.read_clipboard(std::move(a)); });
}

}  // namespace kestrin
