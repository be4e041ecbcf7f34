#include "mirror/target_releases.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "engine/local_copies.hpp"
#include "forge/file_body.hpp"
#include "forge/forge_requests.hpp"
#include "mirror/release_copy.hpp"
#include "model/services.hpp"
#include "model/text.hpp"

namespace kestrin {
namespace fs = std::filesystem;

namespace {

bool success(int status) { return status >= 200 && status <= 299; }

// What one call works with.
struct Copy {
  const WriteTargetInput& in;
  const ForgeClient& target;
  const std::string& path;  // of the backup: namespace "/" name
  fs::path temp_folder;

  bool github() const { return target.forge == ForgeKind::github; }
  void step(std::string text) const {
    in.state.set_repo_activity(in.repo.id, RepoMirroring{std::move(text)});
  }
  void warn(std::string text) const { write_log(in.state, "warn", std::move(text), in.repo.id); }
};

// Why the staged file could not be read as the request body.
std::string staged_read_error(const FileBodyFailure& failure) {
  if (failure.error == 0) return "Die Datei ist kürzer geworden.";
  return std::error_code(failure.error, std::system_category()).message();
}

// Sends an upload; its failure as the text the warning carries.
Status<> send_upload(const ForgeClient& client, const HttpRequest& request,
                     const std::optional<FileBodyFailure>& read_failure) {
  auto reply = forge_send(client, request);
  if (!reply) return fail(read_failure ? staged_read_error(*read_failure) : reply.error());
  if (!success(reply->status)) return fail(forge_http_error_text(reply->status, reply->value));
  return ok_unit;
}

std::string github_upload_base(const ForgeClient& client) {
  if (client.host == services().github_host) return "https://" + services().github_upload_host;
  return fmt::format("https://{}/api/uploads", client.host);
}

Status<> upload_to_github(const Copy& x, std::uint64_t release_id, const ReleaseAsset& asset, int fd,
                          std::uint64_t length) {
  HttpRequest request =
      forge_request(x.target, "POST",
                    fmt::format("{}/repos/{}/releases/{}/assets?name={}", github_upload_base(x.target),
                                path_segments(x.path), release_id, percent_encode(asset.name)));
  request.set_header("Content-Type", "application/octet-stream");
  std::optional<FileBodyFailure> read_failure;
  request.body_source = file_body(fd, 0, length, read_failure);
  return send_upload(x.target, request, read_failure);
}

// A generic package file of the project, then a link to it from the release.
Status<> upload_to_gitlab(const Copy& x, const ForgeRelease& release, const ReleaseAsset& asset, int fd,
                          std::uint64_t length) {
  const std::string project = percent_encode(x.path);
  const std::string url = fmt::format(
      "{}/projects/{}/packages/generic/releases/{}/{}", forge_api_base(x.target), project,
      percent_encode(gitlab_package_version(release.tag)), percent_encode(gitlab_package_file(asset.name)));
  HttpRequest request = forge_request(x.target, "PUT", url);
  std::optional<FileBodyFailure> read_failure;
  request.body_source = file_body(fd, 0, length, read_failure);
  if (auto sent = send_upload(x.target, request, read_failure); !sent) return sent;
  // The link keeps the file's own name: that is what the next job looks for.
  auto linked = forge_request_json(
      x.target, "POST",
      fmt::format("/projects/{}/releases/{}/assets/links", project, percent_encode(release.tag)),
      nlohmann::json{{"name", asset.name}, {"url", url}, {"link_type", "package"}});
  if (!linked) return fail(linked.error());
  return ok_unit;
}

struct FileOutcome {
  enum class Kind { copied, too_large, failed };
  Kind kind = Kind::copied;
  std::string text;  // why it failed
};

FileOutcome failed(std::string text) { return {FileOutcome::Kind::failed, std::move(text)}; }

std::string count_mismatch(std::uint64_t received, std::uint64_t size) {
  return fmt::format("{} statt {} Bytes geladen", received, size);
}

// From the working location into a staged file, from there to the backup; the
// staged file goes when this returns.
FileOutcome copy_file(const Copy& x, const ForgeRelease& release, std::optional<std::uint64_t> release_id,
                      const ReleaseAsset& asset) {
  // Nothing would take the file, so it is not fetched.
  if (x.github() && !release_id) return failed("Release-ID fehlt");
  auto staged = create_staging_file(x.temp_folder, x.in.state.clock().now(), asset.name);
  if (!staged) return failed(staged.error().message());
  // A stated size is what the file must bring; without one, the limit holds while it streams.
  const std::uint64_t most = asset.size ? *asset.size : release_file_limit();
  auto received = download_asset_to_file(x.in.source_client, asset, staged->fd(), most);
  if (!received) {
    const AssetDownloadFailure& f = received.error();
    if (!f.over_limit) return failed(f.text);
    if (!asset.size) return {FileOutcome::Kind::too_large, {}};
    return failed(count_mismatch(f.received, *asset.size));
  }
  // A cut or padded body would stay in the backup for good: a file present by name is never sent again.
  if (asset.size && *received != *asset.size) return failed(count_mismatch(*received, *asset.size));
  auto uploaded = x.github() ? upload_to_github(x, *release_id, asset, staged->fd(), *received)
                             : upload_to_gitlab(x, release, asset, staged->fd(), *received);
  if (!uploaded) return failed(uploaded.error());
  return {};
}

// Creates or updates the release on the backup and adds the files it lacks;
// true when the release is complete there.
bool copy_release(const Copy& x, const ForgeRelease& release, const ForgeRelease* existing) {
  x.step(fmt::format("Release {} → {}", release.tag, x.path));
  Result<nlohmann::json> made = nlohmann::json();
  if (x.github()) {
    const nlohmann::json body = {{"tag_name", release.tag},
                                 {"name", release.name},
                                 {"body", release.body},
                                 {"prerelease", release.prerelease}};
    const std::string releases = fmt::format("/repos/{}/releases", path_segments(x.path));
    made = existing && existing->id
               ? forge_request_json(x.target, "PATCH", fmt::format("{}/{}", releases, *existing->id), body)
               : forge_request_json(x.target, "POST", releases, body);
  } else {
    const std::string releases = fmt::format("/projects/{}/releases", percent_encode(x.path));
    made =
        existing
            ? forge_request_json(x.target, "PUT", fmt::format("{}/{}", releases, percent_encode(release.tag)),
                                 nlohmann::json{{"name", release.name}, {"description", release.body}})
            : forge_request_json(
                  x.target, "POST", releases,
                  nlohmann::json{
                      {"tag_name", release.tag}, {"name", release.name}, {"description", release.body}});
  }
  if (!made) {
    x.warn(fmt::format("Release {} nicht übernommen ({})", release.tag, made.error()));
    return false;
  }
  std::optional<std::uint64_t> release_id = forge_json::number(*made, "id");
  if (!release_id && existing) release_id = existing->id;

  bool complete = true;
  for (const ReleaseAsset& asset : release.assets) {
    if (existing && release_has_asset(*existing, asset.name)) continue;
    if (asset.size && *asset.size > release_file_limit()) {
      x.warn(fmt::format("Release-Datei {} ist größer als 2 GB – ausgelassen", asset.name));
      continue;
    }
    if (x.in.cancel.cancelled()) return false;
    x.step(fmt::format("{} {} ({})", pick_text("Datei", "File"), asset.name, release.tag));
    const FileOutcome outcome = copy_file(x, release, release_id, asset);
    if (outcome.kind == FileOutcome::Kind::too_large) {
      x.warn(fmt::format("Release-Datei {} ist größer als 2 GB – ausgelassen", asset.name));
    } else if (outcome.kind == FileOutcome::Kind::failed) {
      x.warn(fmt::format("Release-Datei {} nicht übernommen ({})", asset.name, outcome.text));
      complete = false;
    }
  }
  return complete;
}

// The stored target, found again by repository id and target id; a target
// removed meanwhile is skipped.
template <class Change>
auto with_stored_target(const WriteTargetInput& in, Change&& change) {
  return in.state.config.with([&](AppConfig& c) {
    RepoEntry* repo = find_repo_entry(c.repos, in.repo.id);
    return change(repo ? find_target_entry(repo->targets, in.target.id) : nullptr);
  });
}

}  // namespace

Result<std::size_t> mirror_releases_to_target(const WriteTargetInput& in, const ForgeClient& target_client,
                                              const std::string& target_path) {
  const TextMap stored =
      with_stored_target(in, [](const MirrorTarget* t) { return t ? t->releases : TextMap{}; });
  if (in.releases.empty()) return std::size_t{0};
  auto backup = fetch_releases(target_client, target_path, std::nullopt);
  if (!backup) return fail(backup.error());

  std::vector<std::size_t> changed;
  for (auto i = next_changed_release(in.releases, 0, stored, *backup); i;
       i = next_changed_release(in.releases, *i + 1, stored, *backup))
    changed.push_back(*i);
  if (changed.empty()) return std::size_t{0};

  const Copy x{in, target_client, target_path, mirror_temp_folder(in.state, in.repo.no_local)};
  std::error_code ignored;
  fs::create_directories(x.temp_folder, ignored);

  // Forges list the newest first; the oldest is copied first, so the backup lists them in the same order.
  std::size_t complete = 0;
  for (auto it = changed.rbegin(); it != changed.rend(); ++it) {
    if (in.cancel.cancelled()) break;
    const ForgeRelease& release = in.releases[*it];
    if (!copy_release(x, release, find_release_by_tag(*backup, release.tag))) continue;
    const std::string fingerprint = release_fingerprint(release);
    with_stored_target(in, [&](MirrorTarget* t) {
      if (t) t->releases[release.tag] = fingerprint;
    });
    ++complete;
  }
  return complete;
}

}  // namespace kestrin
