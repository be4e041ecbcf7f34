#pragma once
// The data folder and the fixed names in it, chosen once at start.
//
// The program runs portable when the data folder "Kestrin-Daten" exists beside
// its executable and can be written: the data then moves with the program.
// Otherwise it lies in the user's configuration folder.
#include <filesystem>
#include <optional>

namespace kestrin {

struct AppPaths {
  std::filesystem::path program_folder;  // holds the executable; "." when it cannot be found
  std::filesystem::path data_folder;
  std::filesystem::path config_file;     // data_folder / "config.json"
  std::filesystem::path log_file;        // data_folder / "activity.log"
  std::filesystem::path webview_folder;  // data_folder / "webview"
  bool portable = false;
  // Where mirroring keeps the copies of repositories that live on no disk of
  // the user's; removed at every start.
  std::filesystem::path interim_folder;
};

// Chooses the data folder, moving the folder of earlier versions to its new
// name, and creates it: "Kestrin-Daten" beside the program when it exists
// there, else "Kestrin" in XDG_CONFIG_HOME, else in HOME's ".config". Never fails: every failed step falls
// through to the next choice, and the result always names a folder, which may not exist when even its
// creation failed. Runs once at start, before any other thread.
AppPaths resolve_app_paths();

// "Kestrin-Zwischenstand" in the user's private cache folder "kestrin" below
// $XDG_CACHE_HOME (only when absolute), else below $HOME/.cache, else in
// `data_folder`. Other users must not read the copies held there, so
// "kestrin" is made with mode 0700 (its parents as usual) before anything is
// put inside it; the interim folder itself is left to be made when needed.
std::filesystem::path resolve_interim_folder(const std::filesystem::path& data_folder);

// The folder of the running executable, or the one a test set.
std::filesystem::path program_folder();
// Lets a test (or a headless start) stand in for the executable's folder;
// none restores the real one. Set before resolve_app_paths runs.
void set_program_folder_override(std::optional<std::filesystem::path> folder);

// Where the page suggests keeping the backups: "Backups" beside the program
// when running portable, else "Kestrin-Backups" in the home folder (beside the
// program too when there is no home folder).
std::filesystem::path suggested_backup_folder(const AppPaths& paths);

// USERPROFILE when present, else HOME when present, else none; a variable
// counts as present even when empty, and is taken unchanged. Read anew on each
// call. Used where file dialogs start.
std::optional<std::filesystem::path> home_folder();
// The folder "Downloads" of home_folder() when it is a folder, else none:
// where the dialogs for files from the web start.
std::optional<std::filesystem::path> downloads_folder();

}  // namespace kestrin
