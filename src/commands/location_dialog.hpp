#pragma once
// The dialogs a task command asks the user with, waiting on its worker thread for the answer.
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "model/desktop.hpp"

namespace kestrin {

// Shows a folder dialog titled `title`, starting in `start_folder` when that exists (else where the system
// chooses), and waits for it. None when the user cancels, the dialog ends without an answer or the answer
// is no local path. Never call it on the UI thread, which delivers the answer.
std::optional<std::filesystem::path> ask_location_dialog(Desktop& desktop, std::string title,
                                                         std::optional<std::filesystem::path> start_folder);

// Waits for a dialog's answer: the chosen path, none when the user closed the dialog, the shell's text when
// the choice is no local path, and "channel closed" when the shell dropped the dialog without answering.
// Never call it on the UI thread, which delivers the answer.
Result<std::optional<std::filesystem::path>> await_dialog(std::future<DialogAnswer> answer);

}  // namespace kestrin
