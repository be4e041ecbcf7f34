/*
 * Turns the shell's future-based dialogs into blocking calls. One function opens a folder dialog
 * itself and folds an error answer and a dropped dialog into none; the other waits on a dialog the
 * caller opened and keeps the failure's text.
 */
#include "commands/location_dialog.hpp"

#include <future>
#include <system_error>

namespace kestrin {

std::optional<std::filesystem::path> ask_location_dialog(Desktop& desktop, std::string title,
                                                         std::optional<std::filesystem::path> start_folder) {
  FileDialog dialog;
  dialog.title = std::move(title);
  if (start_folder) {
    std::error_code ec;
    // A folder that can't be checked counts as missing, as this overload doesn't throw.
    if (std::filesystem::exists(*start_folder, ec)) dialog.start_folder = std::move(start_folder);
  }
  try {
    DialogAnswer answer = ask_folder(desktop, std::move(dialog)).get();
    if (!answer) return std::nullopt;
    return std::move(answer).value();
  } catch (const std::future_error&) {
    // The shell dropped the dialog without answering.
    return std::nullopt;
  }
}

Result<std::optional<std::filesystem::path>> await_dialog(std::future<DialogAnswer> answer) {
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return fail(std::string("channel closed"));
  }
}

}  // namespace kestrin
