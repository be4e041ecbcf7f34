#pragma once
// The forge calls mirroring and the release features need, on a ForgeClient:
// creating a repository on a target account, opening a GitLab project's
// protected branches for force pushes, release lists in one shape for both
// forges, and downloading one release file. Every failure is one German text.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "forge/forge_client.hpp"
#include "model/release_watch.hpp"

namespace kestrin {

struct ReleaseAsset {
  std::string name;
  std::optional<std::uint64_t> size;  // bytes
  std::string url;                    // GitHub: the asset's API address, not the browser link
  std::optional<std::uint64_t> id;

  bool operator==(const ReleaseAsset&) const = default;
};

struct ForgeRelease {
  std::optional<std::uint64_t> id;
  std::string tag;
  std::string name;
  std::string body;
  std::optional<std::string> published;
  std::vector<ReleaseAsset> assets;
  bool prerelease = false;

  bool operator==(const ForgeRelease&) const = default;
};

// GitHub's release list without its drafts, in the list's order.
std::vector<ForgeRelease> read_github_releases(const std::vector<nlohmann::json>& elements);
ForgeRelease read_gitlab_release(const nlohmann::json& element);

// Newest first, as the forge lists them; one page of `page_size` or all pages.
Result<std::vector<ForgeRelease>> fetch_releases(const ForgeClient& client, std::string_view repo_path,
                                                 std::optional<std::uint32_t> page_size);

// Creates `name` under `ns` (an organisation or group, or the account `login`
// itself), copying the description and homepage of `source`.
Result<ForgeRepo> create_forge_repo(const ForgeClient& client, std::string_view ns, std::string_view name,
                                    bool is_private, const ForgeRepo& source, std::string_view login);

// Lets every protected branch of a GitLab project take force pushes and gives
// the names it changed, which the caller closes again after its push. When one
// branch fails, those already opened are closed again before the error comes
// back. Nothing to do for GitHub.
Result<std::vector<std::string>> allow_gitlab_force_push(const ForgeClient& client,
                                                         std::string_view project_path);
// Sets whether one protected branch of a GitLab project takes force pushes.
Status<std::string> set_gitlab_force_push(const ForgeClient& client, std::string_view project_path,
                                          std::string_view branch, bool allow);

// Streams the asset into a file beside `file`, flushes it and only then moves
// it over `file`, so `file` never holds a partial download; gives the byte
// count. The token goes only to the forge's own API address.
Result<std::uint64_t> download_asset_to_file(const ForgeClient& client, const ReleaseAsset& asset,
                                             const std::filesystem::path& file);

struct AssetDownloadFailure {
  std::string text;
  // More than the byte limit arrived: the download stopped there.
  bool over_limit = false;
  // Bytes that had arrived when it ended, the piece that passed the limit included.
  std::uint64_t received = 0;
};

// The same into an open file of the caller's, written from its start once the
// forge has answered with success (what it held before is cut off). With
// `max_bytes`, a body that brings more stops as soon as it does, so no file
// grows past the limit the caller can hold. The file is neither flushed nor
// closed, and a failed download leaves what arrived for the caller to remove.
Result<std::uint64_t, AssetDownloadFailure> download_asset_to_file(
    const ForgeClient& client, const ReleaseAsset& asset, int file,
    std::optional<std::uint64_t> max_bytes = std::nullopt);

// "nightly", "pre" or "stable".
std::string release_kind(const ForgeRelease& release);
// `kinds` is the user's choice: "all", "pre", anything else means stable only.
bool release_kind_allowed(std::string_view kinds, std::string_view kind);
RelInfo release_info(const ForgeRelease& release);

}  // namespace kestrin
