/*
 * Turns the forges' JSON replies into releases and repositories, changes force-push protection and
 * downloads release files. GitHub and GitLab differ in paths, field names and credentials, so the
 * calls branch on client.forge and give the same types for both. Both downloads run through
 * stream_asset, which checks the reply's head, opens a sink and feeds it the body piece by piece.
 * The variant for a path writes a temporary file and moves it into place once the body is
 * complete; the variant for a descriptor writes straight into the caller's file.
 */
#include "forge/forge_calls.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <random>
#include <system_error>

#include "model/text.hpp"

namespace kestrin {
namespace {

using namespace forge_json;

bool success(int status) { return status >= 200 && status <= 299; }

// Letter case counts, so the text has to arrive in lower case, as release_kind passes it.
bool contains_any(const std::string& text, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (text.find(w) != std::string::npos) return true;
  return false;
}

// A missing list, or one that is no array, gives no assets. An entry that lacks a name or address
// is still kept, with empty text in that place. Size and id are read for GitHub only.
std::vector<ReleaseAsset> read_assets(const nlohmann::json* list, bool github) {
  std::vector<ReleaseAsset> out;
  if (!list || !list->is_array()) return out;
  for (const auto& a : *list) {
    ReleaseAsset asset;
    asset.name = text(a, "name").value_or("");
    if (github) {
      asset.size = number(a, "size");
      asset.url = text(a, "url").value_or("");
      asset.id = number(a, "id");
    } else {
      // The direct address is preferred; the plain "url" of the link is used only when there is
      // none.
      auto direct = text(a, "direct_asset_url");
      asset.url = direct ? *direct : text(a, "url").value_or("");
    }
    out.push_back(std::move(asset));
  }
  return out;
}

// The second field is read only when the first gives no text: a release without "published_at"
// takes its "created_at".
std::optional<std::string> text_or(const nlohmann::json& v, std::string_view first, std::string_view second) {
  auto t = text(v, first);
  return t ? t : text(v, second);
}

ForgeRelease read_github_release(const nlohmann::json& v) {
  ForgeRelease r;
  r.id = number(v, "id");
  r.tag = text(v, "tag_name").value_or("");
  r.name = text(v, "name").value_or("");
  r.body = text(v, "body").value_or("");
  r.published = text_or(v, "published_at", "created_at");
  r.assets = read_assets(member(v, "assets"), true);
  r.prerelease = flag(v, "prerelease");
  return r;
}

std::string system_text(int error) { return std::error_code(error, std::system_category()).message(); }

// The token goes only where the forge's API itself answers: same scheme, host
// and port as the API base, so neither a file host nor plain HTTP ever sees it.
bool on_api_origin(const ForgeClient& client, const std::string& url) {
  // An address without a readable origin on either side counts as foreign, so the token is held
  // back.
  auto api = url_origin(forge_api_base(client));
  auto target = url_origin(url);
  return api && target && *api == *target;
}

HttpRequest asset_request(const ForgeClient& client, const ReleaseAsset& asset) {
  const bool credentials = on_api_origin(client, asset.url);
  if (client.forge == ForgeKind::gitlab) {
    // A GitLab asset is a link that may lead to another server. Only one on the API's own origin
    // gets the forge's usual request; the others get a bare request without its headers.
    if (credentials) return forge_request(client, "GET", asset.url);
    HttpRequest plain;
    plain.url = asset.url;
    return plain;
  }
  HttpRequest r;
  r.url = asset.url;
  // GitHub's asset address answers with a JSON description of the asset unless the raw bytes are
  // asked for with this type.
  r.set_header("Accept", "application/octet-stream");
  r.set_header("X-GitHub-Api-Version", "2022-11-28");
  if (client.token && credentials) r.set_header("Authorization", "Bearer " + *client.token, true);
  return r;
}

bool visible_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c != '\t' && (c < 0x20 || c >= 0x7F)) return false;
  return true;
}

// A file beside the target, made fresh, removed again unless it was moved into place.
class TempFile {
 public:
  // Cleans up on every way out: a failed download leaves no stray file. After a successful commit
  // both members are reset and nothing happens here.
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) {
      std::error_code ignored;
      std::filesystem::remove(path_, ignored);
    }
  }

  // The error text of the system, or none.
  std::optional<std::string> create(const std::filesystem::path& target) {
    std::random_device rd;
    for (int attempt = 0; attempt < 16; ++attempt) {
      auto candidate = target;
      // The name stays in the target's folder, so the later rename does not cross file systems.
      // For "a.zip" and the random number 42 it is ".a.zip.0000002a.tmp".
      candidate.replace_filename(fmt::format(".{}.{:08x}.tmp", target.filename().string(), rd()));
      // O_EXCL makes the open fail when the name is already taken, so an existing file is never
      // overwritten. Only that failure leads to another random name, at most 16 in all; other
      // errors end the attempt at once.
      int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        fd_ = fd;
        path_ = std::move(candidate);
        return std::nullopt;
      }
      if (errno != EEXIST) return system_text(errno);
    }
    return system_text(EEXIST);
  }

  // A write may take fewer bytes than offered, so the loop goes on with the rest until the piece
  // is used up; an interrupted call is simply repeated.
  std::optional<std::string> write(std::string_view piece) {
    while (!piece.empty()) {
      ssize_t n = ::write(fd_, piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return system_text(errno);
      }
      piece.remove_prefix(static_cast<size_t>(n));
    }
    return std::nullopt;
  }

  // Flushes to disk, closes and moves the file over `target`.
  std::optional<std::string> commit(const std::filesystem::path& target) {
    // The content has to be on disk before the rename. The other way round, a crash could leave
    // the target's name on a file whose bytes never arrived.
    if (::fsync(fd_) != 0) return system_text(errno);
    const int fd = fd_;
    // Given up before the close, so the destructor does not close the same number again when close
    // reports an error; by then it could belong to another file.
    fd_ = -1;
    if (::close(fd) != 0) return system_text(errno);
    if (::rename(path_.c_str(), target.c_str()) != 0) return system_text(errno);
    // Cleared only after the rename succeeded; from here on the destructor has nothing to remove.
    // When the rename fails, the path stays set and the temporary file goes.
    path_.clear();
    // The rename itself reaches the disk with the folder's entry.
    auto folder = target.parent_path();
    int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The file is already in place, so a folder that cannot be opened or flushed is not reported
    // as a failure.
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace

// Drafts are left out, so the result can be shorter than `elements`; the order stays.
std::vector<ForgeRelease> read_github_releases(const std::vector<nlohmann::json>& elements) {
  std::vector<ForgeRelease> out;
  for (const auto& e : elements)
    if (!flag(e, "draft")) out.push_back(read_github_release(e));
  return out;
}

ForgeRelease read_gitlab_release(const nlohmann::json& v) {
  ForgeRelease r;
  r.tag = text(v, "tag_name").value_or("");
  r.name = text(v, "name").value_or("");
  r.body = text(v, "description").value_or("");
  r.published = text_or(v, "released_at", "created_at");
  const nlohmann::json* assets = member(v, "assets");
  r.assets = read_assets(assets ? member(*assets, "links") : nullptr, false);
  // Tag and name must be filled in before this line, since release_kind reads them. A tag such as
  // "v2.0-rc1" gives "pre" and so sets the flag, and a nightly build sets it too.
  r.prerelease = flag(v, "upcoming_release") || release_kind(r) != "stable";
  return r;
}

Result<std::vector<ForgeRelease>> fetch_releases(const ForgeClient& client, std::string_view repo_path,
                                                 std::optional<std::uint32_t> page_size) {
  const bool github = client.forge == ForgeKind::github;
  // GitHub's path takes owner and name as separate segments, while GitLab expects the whole
  // project path as one segment, with its slashes escaped.
  const std::string path = github ? fmt::format("/repos/{}/releases", path_segments(repo_path))
                                  : fmt::format("/projects/{}/releases", path_as_one_segment(repo_path));
  auto elements = forge_get_list(client, path, page_size);
  if (!elements) return fail(elements.error());
  if (github) return read_github_releases(*elements);
  std::vector<ForgeRelease> out;
  for (const auto& e : *elements) out.push_back(read_gitlab_release(e));
  return out;
}

Result<ForgeRepo> create_forge_repo(const ForgeClient& client, std::string_view ns, std::string_view name,
                                    bool is_private, const ForgeRepo& source, std::string_view login) {
  // The own account and a group need different calls: GitHub has separate addresses for them, and
  // GitLab needs a namespace id for a group. Letter case is ignored, so "Ann" and "ann" are the
  // same owner.
  const bool self = ascii_iequals(ns, login);
  Result<nlohmann::json> created = nlohmann::json();
  if (client.forge == ForgeKind::github) {
    // auto_init is off, as is initialize_with_readme for GitLab below, so the new repository
    // starts without a commit that a later push of other history would clash with.
    nlohmann::json body = {{"name", name},
                           {"private", is_private},
                           {"description", source.description.value_or("")},
                           {"homepage", source.homepage.value_or("")},
                           {"has_wiki", true},
                           {"has_issues", true},
                           {"auto_init", false}};
    created = forge_request_json(
        client, "POST", self ? "/user/repos" : fmt::format("/orgs/{}/repos", path_as_one_segment(ns)), body);
  } else {
    nlohmann::json body = {{"name", name},
                           {"path", name},
                           {"description", source.description.value_or("")},
                           {"visibility", is_private ? "private" : "public"},
                           {"wiki_enabled", true},
                           {"initialize_with_readme", false}};
    if (!self) {
      auto group = forge_request_json(client, "GET", "/namespaces/" + path_as_one_segment(ns));
      if (!group) return fail(group.error());
      // Without the group's id the project would be made in the account's own namespace instead.
      const nlohmann::json* id = member(*group, "id");
      if (!id || !id->is_number_integer())
        return fail(fmt::format("Namensraum {} nicht gefunden (die Antwort nennt keine ID)", ns));
      body["namespace_id"] = *id;
    }
    created = forge_request_json(client, "POST", "/projects", body);
  }
  if (!created) return fail(created.error());
  return parse_forge_repo(client.forge, *created, login);
}

// Allows force pushes on the protected branches that forbid them and gives the names of those it
// changed, which a caller needs to restore the protection with set_gitlab_force_push. When one
// change fails, the earlier ones are taken back before the error is returned. For GitHub nothing
// is sent and the list is empty.
Result<std::vector<std::string>> allow_gitlab_force_push(const ForgeClient& client,
                                                         std::string_view project_path) {
  std::vector<std::string> opened;
  if (client.forge == ForgeKind::github) return opened;
  auto branches =
      forge_get_all_pages(client, "/projects/" + path_as_one_segment(project_path) + "/protected_branches");
  if (!branches) return fail(branches.error());
  auto set = [&](const std::string& branch, bool allow) {
    return set_gitlab_force_push(client, project_path, branch, allow);
  };
  for (const auto& b : *branches) {
    auto branch = text(b, "name");
    // A branch that already allows force pushes stays out of the list; otherwise restoring the
    // protection later would forbid what was allowed before.
    if (!branch || flag(b, "allow_force_push")) continue;
    auto changed = set(*branch, true);
    if (changed) {
      opened.push_back(*branch);
      continue;
    }
    // No branch may stay open for force pushes without the caller knowing it is.
    std::vector<std::string> still_open;
    // Takes back what this call opened. If "a" and "b" were opened and "c" is refused, both are
    // closed again; should closing "b" fail, the error names "b" after the reason for "c".
    for (const auto& name : opened)
      if (!set(name, false)) still_open.push_back(name);
    if (still_open.empty()) return fail(changed.error());
    std::string names;
    for (const auto& name : still_open) names += (names.empty() ? "" : ", ") + name;
    return fail(fmt::format("{} (Force-Push bleibt erlaubt auf: {})", changed.error(), names));
  }
  return opened;
}

// The branch goes in as one escaped segment, so the slash in "feature/x" does not split the path.
// fmt writes the bool as "true" or "false", the form the query takes.
Status<std::string> set_gitlab_force_push(const ForgeClient& client, std::string_view project_path,
                                          std::string_view branch, bool allow) {
  auto changed =
      forge_request_json(client, "PATCH",
                         fmt::format("/projects/{}/protected_branches/{}?allow_force_push={}",
                                     path_as_one_segment(project_path), path_as_one_segment(branch), allow));
  if (!changed) return fail(changed.error());
  return ok_unit;
}

namespace {

// Where a download's body goes: `open` once the reply is accepted, `write` for
// each piece; each gives the system's text when it fails.
struct AssetSink {
  std::function<std::optional<std::string>()> open;
  std::function<std::optional<std::string>(std::string_view)> write;
};

Result<std::uint64_t, AssetDownloadFailure> stream_asset(const ForgeClient& client, const ReleaseAsset& asset,
                                                         const AssetSink& sink,
                                                         std::optional<std::uint64_t> max_bytes) {
  // Set by the handlers whenever they return false. It is looked at before the result of send, so
  // the caller reads the actual reason and not a general text about a broken transfer.
  std::optional<std::string> refused;  // our own reason for ending the transfer
  bool over_limit = false;
  std::uint64_t bytes = 0;
  HttpHandlers handlers;
  handlers.on_head = [&](const HttpResponseHead& head) {
    if (!success(head.status)) {
      refused = fmt::format("Datei {} nicht ladbar (HTTP {})", asset.name, head.status);
      return false;
    }
    // A JSON reply is taken for the asset's description and refused, unless the asset's own name
    // ends in ".json" and JSON may be its real content. A reply without a Content-Type passes.
    if (client.forge == ForgeKind::github) {
      const std::string* type = head.header("Content-Type");
      if (type && visible_ascii(*type) && lowercase(*type).starts_with("application/json") &&
          !lowercase(asset.name).ends_with(".json")) {
        refused = fmt::format("Datei {} nicht ladbar (Server schickte eine Beschreibung statt der Datei)",
                              asset.name);
        return false;
      }
    }
    // The sink is opened only after the head was accepted, so an HTTP error leaves the target
    // untouched. It also runs before the first piece, so an empty body still gives an empty file.
    refused = sink.open();
    return !refused;
  };
  handlers.on_data = [&](std::string_view piece) {
    // Counted before the limit check and before the write. With a limit of 100 and pieces of 60
    // and 50 bytes, the second makes 110 and is refused: the sink holds 60 bytes, while the
    // failure reports 110. Exactly 100 bytes pass.
    bytes += piece.size();
    if (max_bytes && bytes > *max_bytes) {
      over_limit = true;
      refused = fmt::format("Datei {} ist größer als {} Bytes", asset.name, *max_bytes);
      return false;
    }
    refused = sink.write(piece);
    return !refused;
  };
  auto head = client.http->send(asset_request(client, asset), handlers);
  if (refused) return fail(AssetDownloadFailure{*refused, over_limit, bytes});
  if (!head) return fail(AssetDownloadFailure{forge_network_error_text(head.error()), false, bytes});
  return bytes;
}

}  // namespace

// A file already at `file` stays as it is until the whole body has arrived and been flushed; then
// it is replaced in one step. On failure the temporary file is removed when `temp` goes out of
// scope.
Result<std::uint64_t> download_asset_to_file(const ForgeClient& client, const ReleaseAsset& asset,
                                             const std::filesystem::path& file) {
  TempFile temp;
  auto bytes = stream_asset(
      client, asset,
      {[&] { return temp.create(file); }, [&](std::string_view piece) { return temp.write(piece); }},
      std::nullopt);
  if (!bytes) return fail(std::move(bytes.error().text));
  if (auto e = temp.commit(file)) return fail(*e);
  return *bytes;
}

// Writes into a descriptor the caller owns: it is neither closed nor flushed here, and after a
// failure it may hold the part written so far. The failure tells by over_limit whether the size
// limit ended the transfer.
Result<std::uint64_t, AssetDownloadFailure> download_asset_to_file(const ForgeClient& client,
                                                                   const ReleaseAsset& asset, int file,
                                                                   std::optional<std::uint64_t> max_bytes) {
  std::uint64_t offset = 0;
  AssetSink sink;
  sink.open = [&]() -> std::optional<std::string> {
    // Without this, the end of a longer earlier content would remain behind the new bytes.
    if (::ftruncate(file, 0) != 0) return system_text(errno);
    return std::nullopt;
  };
  sink.write = [&](std::string_view piece) -> std::optional<std::string> {
    while (!piece.empty()) {
      // Written at an explicit offset that starts at 0, so the descriptor's current position does
      // not matter and is not moved.
      const ssize_t n = ::pwrite(file, piece.data(), piece.size(), static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return system_text(errno);
      }
      piece.remove_prefix(static_cast<std::size_t>(n));
      offset += static_cast<std::uint64_t>(n);
    }
    return std::nullopt;
  };
  return stream_asset(client, asset, sink, max_bytes);
}

// The order decides: nightly words win over the forge's own flag, so a flagged release tagged
// "nightly-5" is "nightly" and not "pre". The other words are searched only when the flag is not
// set.
std::string release_kind(const ForgeRelease& release) {
  // The space between tag and name also takes part in the search: tag "v2" with name "RC 1"
  // becomes "v2 rc 1" and is found by " rc".
  const std::string text = lowercase(release.tag + " " + release.name);
  if (contains_any(text,
                   {"nightly", "dev-build", "devbuild", "snapshot", "canary", "continuous", "latest-build"}))
    return "nightly";
  if (release.prerelease) return "pre";
  if (contains_any(text, {"alpha", "beta", "-rc", ".rc", " rc", "preview", "pre-release", "prerelease",
                          "-dev", "test"}))
    return "pre";
  return "stable";
}

// "pre" lets stable releases through as well and shuts out only nightly ones. A value other than
// "all" and "pre", even an unknown one, allows stable releases only.
bool release_kind_allowed(std::string_view kinds, std::string_view kind) {
  if (kinds == "all") return true;
  if (kinds == "pre") return kind != "nightly";
  return kind == "stable";
}

RelInfo release_info(const ForgeRelease& release) {
  return RelInfo{release.tag, release.name, release_kind(release), release.published};
}

}  // namespace kestrin
