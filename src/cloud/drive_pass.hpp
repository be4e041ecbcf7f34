#pragma once
// One repository backed up to one Drive target in one pass: an access token
// for the target's account, the account's quota read and recorded (with a
// one-time warning when it is almost full), the repository's folder found or
// made, the local bare copy packed into a git bundle when its refs changed,
// the bundle uploaded, surplus older bundles moved to the Drive trash, and the
// repository's saved release files uploaded. The Drive job (drive_backup.hpp)
// runs it for each unpaused target and records what it ends with.
//
// Drive layout: "Kestrin" in the Drive root, then the host (none for the
// public GitHub host), one folder per segment of the owner path, the
// repository (each named by drive_level_name); below it "Git" with the
// bundles and "Releases" with one folder per saved release.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/drive_api.hpp"
#include "cloud/drive_upload.hpp"
#include "cloud/google_client.hpp"
#include "engine/engine_state.hpp"
#include "mirror/git_commands.hpp"
#include "model/accounts.hpp"
#include "model/repo_entry.hpp"
#include "model/result.hpp"

namespace kestrin {

// Characters below U+0020, U+007F to U+009F and < > : " / \ | ? * become "_";
// then leading and trailing dots and blanks go. May be empty.
std::string drive_safe_name(std::string_view name);

// The Drive name of one folder level (host, owner segment, repository) and of
// a repository's bundles: the name itself where Drive takes it as it is, else
// its drive_safe_name (or "_" when that is empty) with " #" and eight hex
// digits of a hash of the name itself, so that no two names share a folder
// (".github" and "github" would both be "github"). `own` takes the second form
// whatever the name: for a repository that leaves a folder another one shares.
std::string drive_level_name(std::string_view name, bool own = false);

// drive_level_name of the repository name, "_", now in UTC as
// "%Y-%m-%d_%H-%M-%S", "_", the first 7 characters of `commit`, ".bundle".
std::string bundle_file_name(std::string_view repo_name, std::string_view commit, Timestamp now);

// The 19-character timestamp of a bundle name of this repository (also of
// one named after drive_safe_name of its name, as bundles were before); none
// for any other file. Compared as text it orders bundles by time.
std::optional<std::string> parse_bundle_time(std::string_view file_name, std::string_view repo_name);

// 16 lower-case hex digits of an FNV-1a hash over every ref of the copy (all
// refs, not only branches, tags and notes), in byte order of the ref names.
std::string refs_fingerprint(const std::filesystem::path& copy, const CancelToken& cancel = {});

// What a pass knows of the account's free space: only with a limit read in
// this pass; each file that passes the check is taken off it.
struct DriveSpace {
  std::optional<std::uint64_t> free;
  std::optional<DriveQuota> quota;  // read in this pass, for the trash hint
};

// None when the file fits (size plus 1 MiB at most the free space, or the free
// space unknown), and the space shrinks by its size; else the text for the
// user, for a bundle or for a release file.
std::optional<std::string> drive_space_check(DriveSpace& space, std::uint64_t size, bool release_file);

// The names of the regular files directly in the open folder `folder`, in
// name order. No symbolic link is followed: a link there would send whatever
// it names. Unreadable entries are skipped.
std::vector<std::string> release_file_walk(int folder);

// The OAuth client a refresh of this account must use: Google binds a refresh
// token to the client it was issued to, so it is the user's own client for an
// account connected with it, else the built-in one, never simply the current
// choice. Fails when that client is missing or the keyring cannot be read.
Result<GoogleClient> drive_account_client(EngineState& state, const DriveAccount& account);

// A cached access token of the account while it is valid, else a new one
// from the token endpoint with the refresh token (and cached).
Result<std::string> drive_access_token(const Clock& clock, const DriveAccount& account,
                                       const std::string& refresh_token, const GoogleClient& client);

// One pass of `repo` (a copy taken when its job started) to its target
// `target`. Success with the summary line; a failure text; or cancelled when
// `cancel` ended it, which the job records nothing for. Writes the account's
// quota and root folder (saved at once) and the target's folder, upload,
// counts and head (saved by the job). Blocking; call inside the repository's
// claim with no lock of the state held.
Result<std::string, UploadFailure> drive_upload_target(EngineState& state, const RepoEntry& repo,
                                                       const DriveTarget& target, const CancelToken& cancel);

}  // namespace kestrin
