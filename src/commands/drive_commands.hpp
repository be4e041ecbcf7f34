#pragma once
// The page's commands of the Google Drive backup: connecting and removing a Google account, changing and
// removing a repository's Drive targets, and the user's own Google OAuth desktop client.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "commands/dispatcher.hpp"
#include "engine/engine_state.hpp"

namespace kestrin {

// The most of a client file from Google that is read; such a file is well under 1 KiB.
inline constexpr std::size_t kMaxGoogleClientFileBytes = 64 * 1024;

// The identifier and secret of the user's own desktop client, from the client-secret file Google offers for
// download (section "installed", else "web"). Fails with the text for the user.
struct GoogleClientFile {
  std::string client_id;
  std::string client_secret;
};
Result<GoogleClientFile> read_google_client_file(const std::filesystem::path& path);

// The answer of google_info.
struct GoogleInfo {
  bool builtin = false;               // the build carries a client of its own
  std::optional<std::string> own_id;  // googleClientId as stored
  bool own_complete = false;          // the sign-in would use the user's own client
};
GoogleInfo google_info(EngineState& state);

// Removes a Drive account: its refresh token revoked at Google and deleted, its access token forgotten, the
// account and every Drive target on it gone from the records. Refuses, changing nothing, while the secret
// store cannot say whether a refresh token is stored (it would stay usable at Google).
Status<> remove_drive_account(EngineState& state, const std::string& id);

// Registers drive_connect, drive_remove, drive_now and google_client_from_file as tasks; add_drive_target
// and add_drive_bulk on the UI thread with their jobs on tasks; drive_cancel, set_drive_target,
// remove_drive_target, google_info and google_client_clear on the UI thread.
void add_drive_commands(CommandTable& table);

}  // namespace kestrin
