/*
 * Brings one repository's backup on Google Drive up to date and returns a short summary of what
 * was done. drive_upload_target leads the pass: access token, quota, folder, comparison of the
 * refs, a new bundle if needed, pruning, then release files. One PassToken and one DriveSpace go
 * through these steps, so a renewed token and the space already used carry over. The repository,
 * target and account are copies taken earlier; results are written by looking the live entry up
 * again by id. Cancellation is checked between steps, and the first hard failure ends the pass.
 */
#include "cloud/drive_pass.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <type_traits>
#include <utility>

#include "cloud/drive_targets.hpp"
#include "engine/backup_paths.hpp"
#include "engine/check_run.hpp"
#include "engine/local_copies.hpp"
#include "forge/engine_error.hpp"
#include "forge/release_files.hpp"
#include "forge/repo_links.hpp"
#include "model/file_descriptor.hpp"
#include "model/services.hpp"
#include "model/settings.hpp"
#include "model/text.hpp"

namespace kestrin {

namespace fs = std::filesystem;

namespace {

// Bytes that must stay free beyond the file itself, 1 MiB.
constexpr std::uint64_t kSpaceMargin = 1 << 20;
// Seconds assumed when the token reply gives no usable expires_in.
constexpr std::uint64_t kDefaultTokenLifetime = 3600;
// The gap between the two limits keeps an account that hovers around 90 percent from warning again
// and again: after a warning, usage has to drop below 85 before another can come.
constexpr std::uint64_t kWarnPercent = 90;
constexpr std::uint64_t kRearmPercent = 85;

using PassResult = Result<std::string, UploadFailure>;

// The flag in UploadFailure tells a failed pass from a cancelled one: false here, true in
// pass_cancelled.
Failure<UploadFailure> pass_failure(std::string text) { return fail(UploadFailure{std::move(text), false}); }
Failure<UploadFailure> pass_cancelled() {
  return fail(UploadFailure{engine_error_text(EngineError::cancelled()), true});
}

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// The result points into the config's own vectors, so it may be used only inside the
// state.config.with block that supplied the config. Null means the repository or target was
// removed since the pass took its copy; callers then write nothing.
DriveTarget* live_target(AppConfig& config, const std::string& repo_id, const std::string& target_id) {
  RepoEntry* repo = find_repo_entry(config.repos, repo_id);
  if (!repo) return nullptr;
  for (DriveTarget& t : repo->drive)
    if (t.id == target_id) return &t;
  return nullptr;
}

// Same rule as live_target: valid only inside the config block, null when the account is gone.
DriveAccount* live_account(AppConfig& config, const std::string& account_id) {
  for (DriveAccount& a : config.settings.drive_accounts)
    if (a.id == account_id) return &a;
  return nullptr;
}

// The two overloads let PassToken::use read the error text of both kinds of result it handles.
const std::string& failure_text(const std::string& error) { return error; }
const std::string& failure_text(const UploadFailure& error) { return error.text; }

// Builds a failure of the result type R that a call returns. A refused refresh is a plain string,
// but the upload calls fail with UploadFailure, so the text is wrapped for those and marked as not
// cancelled.
template <class R>
R failure_of(std::string text) {
  using E = std::decay_t<decltype(std::declval<R&>().error())>;
  if constexpr (std::is_same_v<E, UploadFailure>)
    return fail(UploadFailure{std::move(text), false});
  else
    return fail(std::move(text));
}

// The access token of one pass. Google may refuse a token before the lifetime it announced (a session
// revoked, a password changed, clocks apart) while the refresh token still works: a token from the cache
// that a request finds refused is dropped, a new one is fetched once and that request is sent once more.
// Only a refused refresh or a second refusal stands.
class PassToken {
 public:
  // The clock and the account are kept by reference and must outlive this object;
  // drive_upload_target declares its account copy first for that.
  PassToken(const Clock& clock, const DriveAccount& account, std::string refresh_token, GoogleClient client)
      : clock_(clock), account_(account), refresh_(std::move(refresh_token)), client_(std::move(client)) {}

  // Has to succeed before the first use(), which would otherwise send an empty token. It also
  // notes whether the token came from the cache, since that decides if a refusal is worth a second
  // try.
  Status<> fetch() {
    if (auto cached = access_token_cache().usable(account_.id, clock_.steady_now())) {
      token_ = std::move(*cached);
      from_cache_ = true;
      return ok_unit;
    }
    auto fresh = drive_access_token(clock_, account_, refresh_, client_);
    if (!fresh) return fail(std::move(fresh.error()));
    token_ = std::move(*fresh);
    return ok_unit;
  }

  // `call` with the token, and once more with a new one when Google refused a cached token. After a
  // refused refresh nothing more is sent: every call gives the refresh's failure.
  template <class Call>
  auto use(Call&& call) -> decltype(call(std::declval<const std::string&>())) {
    using R = decltype(call(std::declval<const std::string&>()));
    if (refresh_failure_) return failure_of<R>(*refresh_failure_);
    R result = call(std::as_const(token_));
    // Returned as it is on success, for a token that was not cached, after a renewal, and for an
    // error other than refused access. That refusal is recognised by its exact text, so the
    // callables must pass the error through unchanged.
    if (result || !from_cache_ || renewed_ || failure_text(result.error()) != google_refused_access_text())
      return result;
    // Set before the refresh is tried, so a pass renews its token at most once whatever comes of
    // it.
    renewed_ = true;
    // The drop must come first: drive_access_token looks in the cache before it asks Google and
    // could hand back the token just refused.
    access_token_cache().drop(account_.id, token_);
    auto fresh = drive_access_token(clock_, account_, refresh_, client_);
    if (!fresh) {
      refresh_failure_ = std::move(fresh.error());
      return failure_of<R>(*refresh_failure_);
    }
    token_ = std::move(*fresh);
    // The callable can thus run twice and must not use up what it captures on the first run.
    return call(std::as_const(token_));
  }

 private:
  const Clock& clock_;
  const DriveAccount& account_;
  std::string refresh_;
  GoogleClient client_;
  std::string token_;
  // Stays true after a renewal, which is why use() tests renewed_ beside it.
  bool from_cache_ = false;
  bool renewed_ = false;
  std::optional<std::string> refresh_failure_;
};

// Reads and records the quota, warning once when the account is almost full. A failed read leaves the
// free space unknown and the pass goes on.
DriveSpace record_quota(EngineState& state, const std::string& account_id, PassToken& token) {
  // The empty DriveSpace returned on failure has no free value, and drive_space_check lets every
  // size through in that case.
  auto read = token.use([](const std::string& t) { return drive_read_quota(t); });
  if (!read) return {};
  const DriveQuota& q = *read;
  DriveSpace space;
  space.quota = q;
  // Stays empty for an account without a limit or with a limit of zero; such an account neither
  // warns nor has its warning flag cleared.
  std::optional<std::uint64_t> percent;
  if (q.limit) {
    // An account over its limit gets zero here; the unsigned subtraction would otherwise wrap to a
    // huge number.
    space.free = q.usage > *q.limit ? 0 : *q.limit - q.usage;
    if (*q.limit != 0) {
      // Capped so that the multiplication cannot overflow. The division rounds down: 13.4 GB of 15
      // GB gives 89 and no warning, 13.5 GB gives 90 and warns.
      const std::uint64_t scaled = q.usage > UINT64_MAX / 100 ? UINT64_MAX : q.usage * 100;
      percent = scaled / *q.limit;
    }
  }
  const Timestamp now = state.clock().now();
  // Carries the address out of the config block, so the notification and the log line follow after
  // the block has ended and the flag has been saved.
  std::optional<std::string> warn_email;
  state.config.with([&](AppConfig& c) {
    if (DriveAccount* a = live_account(c, account_id)) {
      a->quota_limit = q.limit;
      a->quota_usage = q.usage;
      a->quota_trash = q.usage_in_drive_trash;
      a->quota_at = now;
      // Usage from 85 to 89 percent matches neither branch and leaves the flag as it was.
      if (percent && *percent >= kWarnPercent && !a->quota_warned) {
        a->quota_warned = true;
        warn_email = a->email;
      } else if (percent && *percent < kRearmPercent) {
        a->quota_warned = false;
      }
    }
    normalize_settings(c.settings);
  });
  (void)save_config(state);
  if (warn_email) {
    // A warning needs a percentage, and that needs a nonzero limit, so the fallback of zero is
    // never shown.
    const std::uint64_t limit = q.limit.value_or(0);
    show_notification(
        state, pick_text("Kestrin: Google Drive fast voll", "Kestrin: Google Drive almost full"),
        fmt::format(fmt::runtime(
                        pick_text("{}: {} von {} belegt. Bald Platz schaffen, sonst stoppen die Sicherungen.",
                                  "{}: {} of {} used. Make room soon, or backups will stop.")),
                    *warn_email, format_size_shown(q.usage), format_size_shown(limit)));
    write_log(state, "warn",
              fmt::format("Google Drive fast voll: {} ({} von {})", *warn_email, format_size(q.usage),
                          format_size(limit)));
  }
  return space;
}

// The folder levels below the product folder: the host (none for the public GitHub host), one per
// segment of the owner path, the repository.
std::vector<std::string> folder_levels(const RepoEntry& repo, bool own_repository_name) {
  // For owner group/sub and repository tool on a host other than GitHub the levels are the host,
  // group, sub and tool; on GitHub the first one is missing.
  std::vector<std::string> levels;
  if (!is_github_host(repo.host)) levels.push_back(drive_level_name(repo.host));
  std::string_view owner = repo.owner;
  for (;;) {
    const std::size_t slash = owner.find('/');
    const std::string_view segment = owner.substr(0, slash);
    // Empty segments from a leading, trailing or doubled slash are dropped: a//b gives a and b.
    if (!segment.empty()) levels.push_back(drive_level_name(segment));
    // Tested after the push, because the last segment has no slash behind it and would otherwise
    // be lost.
    if (slash == std::string_view::npos) break;
    owner.remove_prefix(slash + 1);
  }
  // Only the repository level takes the forced own name; the levels above it are shared by all
  // repositories of that owner.
  levels.push_back(drive_level_name(repo.name, own_repository_name));
  return levels;
}

// A target of another repository on the same account.
struct OtherTarget {
  // A full copy, so the folder requests made for it later need no access to the config.
  RepoEntry repo;
  std::string target_id;
};

// The targets of other repositories on `account_id` whose stored folder is `folder_id`.
std::vector<OtherTarget> targets_storing(EngineState& state, const std::string& account_id,
                                         const std::string& folder_id, const std::string& except_repo) {
  return state.config.with([&](const AppConfig& c) {
    std::vector<OtherTarget> out;
    for (const RepoEntry& r : c.repos) {
      if (r.id == except_repo) continue;
      // One entry per matching target, so a repository with two targets on this folder appears
      // twice.
      for (const DriveTarget& t : r.drive)
        if (t.account == account_id && t.folder_id == folder_id) out.push_back({r, t.id});
    }
    return out;
  });
}

// The repository's folder: the stored one while it is there, else made along the chain from the product
// folder.
Result<std::string> repository_folder(EngineState& state, const RepoEntry& repo, const DriveTarget& target,
                                      const DriveAccount& account, PassToken& token) {
  auto alive_item = [&](const std::string& id) {
    return token.use([&](const std::string& t) { return drive_item_alive(t, id); });
  };
  auto ensure = [&](const std::string& name, const std::optional<std::string>& parent) {
    return token.use([&](const std::string& t) { return drive_ensure_folder(t, name, parent); });
  };
  // Remembers the product folder for this call, so that several walks check or make it once.
  std::optional<std::string> root;
  auto product_folder = [&]() -> Result<std::string> {
    if (root) return *root;
    if (account.root_id) {
      auto alive = alive_item(*account.root_id);
      // A failed request is not taken for a missing folder. Going on here would look for or make
      // another product folder merely because the network was down.
      if (!alive) return fail(std::move(alive.error()));
      if (*alive) return *(root = *account.root_id);
    }
    auto made = ensure("Kestrin", std::nullopt);
    if (!made) return fail(std::move(made.error()));
    root = *made;
    state.config.with([&](AppConfig& c) {
      if (DriveAccount* a = live_account(c, account.id)) a->root_id = *root;
      normalize_settings(c.settings);
    });
    (void)save_config(state);
    return *root;
  };
  // Goes down from the product folder, where the id of each level becomes the parent of the next.
  // Existing levels are expected to be found by name, so the names from folder_levels must stay
  // the same from pass to pass.
  auto walk = [&](const std::vector<std::string>& levels) -> Result<std::string> {
    auto folder = product_folder();
    if (!folder) return folder;
    for (const std::string& level : levels) {
      auto made = ensure(level, *folder);
      if (!made) return fail(std::move(made.error()));
      folder = std::move(*made);
    }
    return folder;
  };

  std::optional<std::string> folder;
  if (target.folder_id) {
    auto alive = alive_item(*target.folder_id);
    if (!alive) return fail(std::move(alive.error()));
    // A stored folder that is gone leaves folder empty, and the chain below is then walked as for
    // a new target.
    if (*alive) folder = *target.folder_id;
  }
  if (!folder) {
    auto walked = walk(folder_levels(repo, false));
    if (!walked) return walked;
    folder = std::move(*walked);
  }
  // A folder another repository's target names too holds the files of both, under names that tell
  // neither apart, as before each repository had a folder name of its own: pruning there would trash the
  // other's bundles. Every such target moves to a folder of its own, under its repository's own name,
  // which no other repository can reach, and nothing in the shared folder is touched.
  const std::vector<OtherTarget> sharing = targets_storing(state, account.id, *folder, repo.id);
  if (!sharing.empty()) {
    for (const OtherTarget& other : sharing) {
      auto moved = walk(folder_levels(other.repo, true));
      if (!moved) return moved;
      state.config.with([&](AppConfig& c) {
        // The requests above took time: the other target is moved only if it still names the
        // shared folder, so a folder set meanwhile is not overwritten.
        if (DriveTarget* t = live_target(c, other.repo.id, other.target_id); t && t->folder_id == folder)
          t->folder_id = *moved;
      });
    }
    auto own = walk(folder_levels(repo, true));
    if (!own) return own;
    folder = std::move(*own);
    write_log(state, "info",
              fmt::format("{}/{} → Google Drive: Ordner war mit einem anderen Repository geteilt, die "
                          "Sicherung geht jetzt in einen eigenen",
                          repo.owner, repo.name),
              repo.id);
  }
  // True for a first folder, a replaced one and a move out of a shared one; an unchanged folder
  // costs no write.
  if (folder != target.folder_id)
    state.config.with([&](AppConfig& c) {
      if (DriveTarget* t = live_target(c, repo.id, target.id)) t->folder_id = *folder;
    });
  return *folder;
}

// A Drive file whose name parsed as a bundle of this repository, with the time text from that
// name. The text has a fixed width and runs from year to second, so comparing it as text compares
// the times.
struct Bundle {
  DriveFile file;
  std::string time;
};

// Files with other names are left out here, which is what keeps pruning from counting or trashing
// something a user put into the folder.
std::vector<Bundle> bundles_of(const std::vector<DriveFile>& listing, const std::string& repo_name) {
  std::vector<Bundle> out;
  for (const DriveFile& f : listing) {
    if (f.folder) continue;
    if (auto time = parse_bundle_time(f.name, repo_name)) out.push_back({f, std::move(*time)});
  }
  return out;
}

// The commit the bundle is named after: the head of the followed branch, else the first ref by name.
std::string bundle_commit(const RepoEntry& repo, const RefMap& refs) {
  if (auto branch = effective_branch(repo))
    if (auto it = refs.find("refs/heads/" + *branch); it != refs.end()) return it->second;
  return refs.empty() ? std::string() : refs.begin()->second;
}

// A folder of its own below the staging folder for one bundle, removed with it: passes that run at once
// (forks share names and commits) never meet in one file.
class StagingFolder {
 public:
  // An error of create_directories is not looked at: if the parent is missing, mkdtemp fails too
  // and its errno is what error() reports. mkdtemp writes the final name over the X characters in
  // place, hence the mutable string.
  explicit StagingFolder(const fs::path& below) {
    std::error_code ec;
    fs::create_directories(below, ec);
    std::string pattern = (below / "kestrin-bundle-XXXXXX").string();
    if (::mkdtemp(pattern.data()))
      path_ = pattern;
    else
      error_ = errno;
  }
  // An empty path means nothing was created. Errors of the removal are swallowed, because a
  // destructor must not throw.
  ~StagingFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // A copy would remove the folder while the other object still works in it.
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  const fs::path& path() const { return path_; }
  int error() const { return error_; }

 private:
  fs::path path_;
  // Meaningful only when path() is empty.
  int error_ = 0;
};

struct BundleUpload {
  std::string name;
  std::uint64_t size = 0;
};

// Packs every ref into a bundle in a staging folder, has git check it, then sends it to the Git
// folder on Drive. The caller must have made sure that there are refs, since git refuses to create
// an empty bundle. The staging folder goes away on every return, so a failed attempt leaves no
// bundle on disk.
Result<BundleUpload, UploadFailure> pack_and_upload(EngineState& state, const RepoEntry& repo,
                                                    const fs::path& copy, const RefMap& refs,
                                                    const std::string& git_folder, PassToken& token,
                                                    DriveSpace& space, const CancelToken& cancel) {
  const std::string not_created = pick_text("Bündel nicht erstellt", "Bundle not created");
  const StagingFolder staging(mirror_temp_folder(state, repo.no_local));
  if (staging.path().empty())
    return pass_failure(fmt::format("{}: {}", not_created, system_text(staging.error())));
  BundleUpload bundle{bundle_file_name(repo.name, bundle_commit(repo, refs), state.clock().now()), 0};
  const fs::path file = staging.path() / bundle.name;
  state.set_repo_activity(repo.id,
                          RepoMirroring{pick_text("Drive · Bündel packen", "Drive · packing bundle")});

  const GitOutput created = run_git(copy, {"bundle", "create", file.string(), "--all"}, {}, cancel);
  // Asked before success is: a git stopped by the cancel also reports failure and would show up as
  // a broken backup.
  if (cancel.cancelled()) return pass_cancelled();
  if (!created.success)
    return pass_failure(fmt::format("{}: {}", not_created, git_error_text(created.stderr_text)));
  // A bundle that fails this check is never sent, and the older ones on Drive stay, because
  // pruning runs only after a good return.
  const GitOutput verified = run_git(copy, {"bundle", "verify", file.string()}, {}, cancel);
  if (cancel.cancelled()) return pass_cancelled();
  if (!verified.success)
    return pass_failure(fmt::format("{}: {}", pick_text("Bündel fehlerhaft", "Bundle broken"),
                                    git_error_text(verified.stderr_text)));

  // Opened once, right after the check: what is sent is what git verified, whatever happens to the path.
  const FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.open()) return pass_failure(fmt::format("{}: {}", not_created, system_text(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0) bundle.size = static_cast<std::uint64_t>(st.st_size);
  // A size that fits is also taken off space.free, so the release files later in the pass are
  // measured against what this bundle leaves.
  if (auto full = drive_space_check(space, bundle.size, false)) return pass_failure(std::move(*full));

  DriveUpload upload;
  upload.file = file;
  upload.descriptor = fd.get();
  upload.name = bundle.name;
  upload.parent_id = git_folder;
  upload.repo_id = repo.id;
  // The token is put in inside the callable, so that a repeat after a renewal carries the new one.
  auto sent = token.use([&](const std::string& t) {
    upload.access_token = t;
    return upload_resumable(state, upload, state.sleeper(), cancel);
  });
  if (!sent) return fail(std::move(sent.error()));
  return bundle;
}

struct ReleaseUploads {
  std::size_t files = 0;
};

// Goes through the saved releases and sends each file that has no match by name and size in the
// release's Drive folder. Folders of releases no longer saved are trashed at the end, which is
// reached only when every upload went through.
Result<ReleaseUploads, UploadFailure> upload_releases(EngineState& state, const RepoEntry& repo,
                                                      const fs::path& local_root,
                                                      const std::string& repo_folder, PassToken& token,
                                                      DriveSpace& space, const CancelToken& cancel) {
  auto ensure = [&](const std::string& name, const std::string& parent) {
    return token.use([&](const std::string& t) { return drive_ensure_folder(t, name, parent); });
  };
  auto list = [&](const std::string& folder) {
    return token.use([&](const std::string& t) { return drive_list_folder(t, folder); });
  };
  ReleaseUploads done;
  auto releases = ensure("Releases", repo_folder);
  if (!releases) return pass_failure(std::move(releases.error()));
  // Listed once, before the loop makes folders. The pruning below therefore does not see folders
  // made in this pass, and need not, as they belong to saved releases.
  auto listing = list(*releases);
  if (!listing) return pass_failure(std::move(listing.error()));

  for (const auto& [tag, saved] : repo.rel.saved) {
    // A folder name read back from the state file must not lead anywhere but one folder down.
    if (!is_single_path_component(saved.folder)) continue;
    const fs::path local = local_root / saved.folder;
    // Opened once, not through a link; its files are opened relative to it, none through a link either:
    // what is sent is what lies in this folder, whatever is swapped in at its path or theirs meanwhile.
    const FileDescriptor folder(::open(local.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A release whose local folder is missing or is a link is passed over. Its Drive folder stays,
    // since the pruning goes by the saved list and not by what is on disk.
    if (!folder.open()) continue;
    if (cancel.cancelled()) return pass_cancelled();

    std::optional<std::string> drive_folder;
    for (const DriveFile& f : *listing)
      if (f.folder && f.name == saved.folder) {
        drive_folder = f.id;
        break;
      }
    // Only a release that the listing does not show costs a request for its folder.
    if (!drive_folder) {
      auto made = ensure(saved.folder, *releases);
      if (!made) return pass_failure(std::move(made.error()));
      drive_folder = std::move(*made);
    }
    auto present = list(*drive_folder);
    if (!present) return pass_failure(std::move(present.error()));

    for (const std::string& file_name : release_file_walk(folder.get())) {
      const fs::path path = local / file_name;
      if (path.extension() == ".part") continue;
      // O_NONBLOCK: a FIFO put in the file's place must not hold the pass at its opening.
      const FileDescriptor file(
          ::openat(folder.get(), file_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      struct stat st {};
      // Gone, or no longer a regular file since the walk: left out as the walk leaves such entries out.
      if (!file.open() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // A local name may hold bytes that are not valid UTF-8. The converted name is used for the
      // comparison and for the upload, so that the file is found again on the next pass.
      const std::string name = to_valid_utf8(file_name);
      const auto size = static_cast<std::uint64_t>(st.st_size);
      // Contents are not compared. A file of 120 bytes is sent when Drive has it with 100, and
      // left alone when both have 120.
      if (std::any_of(present->begin(), present->end(),
                      [&](const DriveFile& f) { return f.name == name && f.size == size; }))
        continue;
      // A full Drive ends the pass as a failure. The files already sent stay, and the next pass
      // skips them by name and size.
      if (auto full = drive_space_check(space, size, true)) return pass_failure(std::move(*full));
      DriveUpload upload;
      upload.file = path;
      upload.descriptor = file.get();
      upload.name = name;
      upload.parent_id = *drive_folder;
      upload.repo_id = repo.id;
      upload.release_prefix = fmt::format("Drive · {} · {}", tag, name);
      auto sent = token.use([&](const std::string& t) {
        upload.access_token = t;
        return upload_resumable(state, upload, state.sleeper(), cancel);
      });
      if (!sent) return fail(std::move(sent.error()));
      ++done.files;
    }
  }

  // Trashing waits until the saved list is as long as the number to keep, and at least one. With
  // keep at 3 and two saved releases nothing goes, so an empty or shortened list cannot clear the
  // Drive folder.
  if (repo.rel.saved.size() >= std::max<std::uint32_t>(repo.rel.keep, 1)) {
    for (const DriveFile& f : *listing) {
      if (!f.folder) continue;
      const bool kept = std::any_of(repo.rel.saved.begin(), repo.rel.saved.end(),
                                    [&](const auto& entry) { return entry.second.folder == f.name; });
      // The outcome is ignored: a folder that could not be trashed is still listed next time and
      // tried again.
      if (!kept) (void)token.use([&](const std::string& t) { return drive_trash_file(t, f.id); });
    }
  }
  return done;
}

}  // namespace

// Replaces control characters and the characters that Windows forbids in file names, then trims
// dots and spaces from both ends: a/b:c becomes a_b_c. The result can be empty, which callers have
// to handle.
std::string drive_safe_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    // With a signed char, bytes from 0x80 up would be negative, pass the test below for being
    // under 0x20, and turn every non-ASCII letter into underscores.
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F ||
        std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos) {
      out += '_';
    } else if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
      // U+0080 to U+009F, the C1 controls.
      out += '_';
      // Skips the second byte, so the two-byte character becomes one underscore.
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  // Trimmed after the replacing: .config becomes config, and a name of nothing but dots and
  // spaces, such as .., becomes empty.
  const std::size_t first = out.find_first_not_of(". ");
  if (first == std::string::npos) return {};
  const std::size_t last = out.find_last_not_of(". ");
  return out.substr(first, last - first + 1);
}

// Gives a folder or file name that keeps different inputs apart. The name tool stays tool, and a_b
// stays a_b, but a:b, which cleans to a_b as well, gets a tail of hex digits. With own set even a
// plain name gets its tail.
std::string drive_level_name(std::string_view name, bool own) {
  const std::string safe = drive_safe_name(name);
  // A name that already ends like a name made here must not stand for itself, or it could meet one.
  constexpr std::size_t kTail = 10;  // " #" and eight hex digits
  const bool made_form = name.size() >= kTail && name.substr(name.size() - kTail, 2) == " #" &&
                         std::all_of(name.end() - 8, name.end(),
                                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  // The name stands for itself only when cleaning changed nothing and it does not look like a made
  // name.
  if (!own && !made_form && !safe.empty() && safe == name) return safe;
  // Hashes the raw name and not the cleaned one, as names that clean to the same text must get
  // different tails. Folders are found again by these names, so a change to the calculation would
  // lead existing repositories to new folders.
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : name) h = (h ^ c) * 0x100000001b3ull;
  // Padded to eight digits, so the tail has the ten characters that the test above looks for. A
  // name with nothing left after cleaning is written as an underscore before its tail.
  return fmt::format("{} #{:08x}", safe.empty() ? "_" : safe, static_cast<std::uint32_t>(h >> 32));
}

// The time is in UTC, so neither a change of time zone nor of daylight saving upsets the order of
// the names. Pruning sorts by this part, and bundle_time_after expects exactly this layout.
std::string bundle_file_name(std::string_view repo_name, std::string_view commit, Timestamp now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &utc);
  // A commit shorter than seven characters, or an empty one, is used as it is.
  return fmt::format("{}_{}_{}.bundle", drive_level_name(repo_name), stamp, commit.substr(0, 7));
}

namespace {

// Accepts the prefix, 19 characters of time, anything after that, and the ending. The commit part
// is not looked at.
std::optional<std::string> bundle_time_after(std::string_view file_name, const std::string& prefix) {
  constexpr std::string_view suffix = ".bundle";
  if (!file_name.starts_with(prefix) || !file_name.ends_with(suffix)) return std::nullopt;
  // In a short name the prefix and the ending could overlap; the unsigned length below would then
  // wrap around.
  if (file_name.size() < prefix.size() + suffix.size()) return std::nullopt;
  const std::string_view middle =
      file_name.substr(prefix.size(), file_name.size() - prefix.size() - suffix.size());
  if (middle.size() < 19) return std::nullopt;
  // Checks the shape, not whether the date exists. It also separates repositories whose names
  // begin alike: for the repository a, the bundle a_b_... has b where the first digit of the year
  // belongs, and is refused.
  for (std::size_t i = 0; i < 19; ++i) {
    const char c = middle[i];
    const bool ok = (i == 4 || i == 7 || i == 13 || i == 16) ? c == '-'
                    : i == 10                                ? c == '_'
                                                             : c >= '0' && c <= '9';
    if (!ok) return std::nullopt;
  }
  return std::string(middle.substr(0, 19));
}

}  // namespace

// Returns the time text of a bundle that belongs to repo_name, or nothing for other files. For a
// plain name such as tool both prefixes are the same; for a:b the second one is a_b_ without the
// tail.
std::optional<std::string> parse_bundle_time(std::string_view file_name, std::string_view repo_name) {
  if (auto time = bundle_time_after(file_name, drive_level_name(repo_name) + "_")) return time;
  // Bundles named before a repository's own name went into the name: only the folder tells them apart
  // from another repository's of the same cleaned name, and a folder is one repository's alone.
  return bundle_time_after(file_name, drive_safe_name(repo_name) + "_");
}

// Reduces all refs to one short text that drive_upload_target compares with the one stored after
// the last upload. A cancelled git run gives a fingerprint of whatever it had printed, so the
// caller has to check the token before using the result.
std::string refs_fingerprint(const fs::path& copy, const CancelToken& cancel) {
  const GitOutput out = run_git(copy, {"for-each-ref", "--format=%(objectname)\t%(refname)"}, {}, cancel);
  std::vector<std::pair<std::string, std::string>> refs;
  for (std::string_view line : git_output_lines(out.stdout_text))
    if (auto ref = parse_ref_line(line)) refs.push_back(std::move(*ref));
  // Makes the result independent of the order in which git lists the refs.
  std::sort(refs.begin(), refs.end());
  // The result is compared across runs: another start value, multiplier or separator would make
  // every repository look changed once.
  std::uint64_t h = 0x14650fb0739d0383ull;
  auto mix = [&h](unsigned char byte) { h = (h ^ byte) * 0x100000001b3ull; };
  for (const auto& [name, id] : refs) {
    for (unsigned char c : name) mix(c);
    // The separators keep the borders in the hash. Without them a name ab with id c would count
    // the same as a name a with id bc.
    mix(0x00);
    for (unsigned char c : id) mix(c);
    mix(0x01);
  }
  return fmt::format("{:016x}", h);
}

// Returns nothing when the file fits, and otherwise the message for the user. A fit is booked at
// once, so a caller must ask once per file and only for one it is about to send.
std::optional<std::string> drive_space_check(DriveSpace& space, std::uint64_t size, bool release_file) {
  if (!space.free) return std::nullopt;
  // Capped at the largest value where adding the margin would overflow; such a size then fits
  // nowhere short of that.
  const std::uint64_t needed = size > UINT64_MAX - kSpaceMargin ? UINT64_MAX : size + kSpaceMargin;
  // The margin is required but not booked. With 5 MiB free, a 3 MiB file needs 4 and leaves 2; a 2
  // MiB file after it needs 3 and is refused. As the size is below needed, the subtraction cannot
  // wrap.
  if (needed <= *space.free) {
    *space.free -= size;
    return std::nullopt;
  }
  std::string hint;
  if (space.quota && space.quota->usage_in_drive_trash != 0)
    hint = fmt::format(fmt::runtime(pick_text(" Am schnellsten: den Drive-Papierkorb leeren ({} belegt).",
                                              " Quickest: empty the Drive trash ({} used).")),
                       format_size_shown(space.quota->usage_in_drive_trash));
  // Both wordings take the same three values in the same order: free space, size and hint. The
  // hint is empty or starts with its own space.
  const std::string text =
      release_file
          ? pick_text(
                "Google Drive ist voll: noch {} frei, eine Release-Datei braucht {}. Das Git-Bündel ist "
                "gesichert, die übrigen Release-Dateien wurden nicht hochgeladen.{}",
                "Google Drive is full: {} free, a release file needs {}. The Git bundle is backed up; the "
                "remaining release files were not uploaded.{}")
          : pick_text(
                "Google Drive ist voll: noch {} frei, diese Sicherung braucht {}. Kestrin hat nichts "
                "hochgeladen und nichts gelöscht.{}",
                "Google Drive is full: {} free, this backup needs {}. Kestrin uploaded nothing and deleted "
                "nothing.{}");
  return fmt::format(fmt::runtime(text), format_size_shown(*space.free), format_size_shown(size), hint);
}

// Returns the names of the regular files directly in the folder, sorted. A folder that cannot be
// read gives an empty list, which the caller cannot tell from an empty folder.
std::vector<std::string> release_file_walk(int folder) {
  std::vector<std::string> out;
  // closedir closes the descriptor it was given, while the caller still opens files relative to
  // its own, so a duplicate is used. The two share one read position, hence the rewind before
  // reading.
  const int own = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return out;
  DIR* dir = ::fdopendir(own);
  if (!dir) {
    ::close(own);
    return out;
  }
  ::rewinddir(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // A link is neither followed nor sent.
    if (::fstatat(folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      out.emplace_back(name);
  }
  ::closedir(dir);
  // readdir gives no fixed order; sorting makes the uploads run in the same order on each pass.
  std::sort(out.begin(), out.end());
  return out;
}

// Picks the client the account was connected with. There is no falling back from a missing own
// client to the built-in one, because a refresh token works only with the client it was issued to.
Result<GoogleClient> drive_account_client(EngineState& state, const DriveAccount& account) {
  if (account.own_client) {
    auto own = own_google_client(state);
    // A failure means the keyring could not be read; a success holding nothing means no client is
    // stored. The user gets a different text for each.
    if (!own) return fail(keyring_locked_text());
    if (!*own)
      return fail(
          pick_text("Der eigene Google-Zugang dieses Drive-Kontos fehlt – bitte die Datei erneut laden oder "
                    "das Konto neu "
                    "verbinden.",
                    "This Drive account’s own Google client is missing – load the file again or reconnect "
                    "the account."));
    return std::move(**own);
  }
  if (!has_builtin_google_client())
    return fail(
        pick_text("Dieses Kestrin hat keinen eingebauten Google-Zugang – bitte das Drive-Konto mit einem "
                  "eigenen Zugang "
                  "neu verbinden.",
                  "This Kestrin has no built-in Google client – please reconnect the Drive account with your "
                  "own client."));
  return builtin_google_client();
}

// Gives a cached token while one is usable, and otherwise trades the refresh token for a new one,
// which it caches for later calls.
Result<std::string> drive_access_token(const Clock& clock, const DriveAccount& account,
                                       const std::string& refresh_token, const GoogleClient& client) {
  if (auto cached = access_token_cache().usable(account.id, clock.steady_now())) return std::move(*cached);
  auto reply = google_post_form(google_token_url(), {{"client_id", client.client_id},
                                                     {"client_secret", client.client_secret},
                                                     {"refresh_token", refresh_token},
                                                     {"grant_type", "refresh_token"}});
  if (!reply) return fail(google_network_error_text(reply.error()));
  const nlohmann::json& body = reply->body;
  if (reply->head.status == 200) {
    auto token =
        body.is_object() ? json_string_value(body.value("access_token", nlohmann::json())) : std::nullopt;
    if (!token) return fail(no_access_token_text());
    // The default stays when expires_in is missing or is not an unsigned number, for instance a
    // string or a negative value.
    std::uint64_t lifetime = kDefaultTokenLifetime;
    if (body.is_object())
      if (auto it = body.find("expires_in"); it != body.end() && it->is_number_unsigned())
        lifetime = it->get<std::uint64_t>();
    cache_access_token(clock, account.id, *token, lifetime);
    return std::move(*token);
  }
  // Set apart from other errors because trying again cannot help: the user has to connect the
  // account anew. The object test comes first, since value() throws on other JSON types; comparing
  // as JSON also copes with an error field that is not a string.
  if (body.is_object() && body.value("error", nlohmann::json()) == "invalid_grant")
    return fail(std::string(
        "Der Google-Zugang ist abgelaufen oder wurde widerrufen – bitte das Drive-Konto neu verbinden."));
  return fail(google_error_text(static_cast<std::uint16_t>(reply->head.status), body));
}

// Runs one whole pass for one target. Nothing on Drive is pruned before a current bundle is known
// to be there, either the one just uploaded or the last one, found again in the listing.
Result<std::string, UploadFailure> drive_upload_target(EngineState& state, const RepoEntry& repo,
                                                       const DriveTarget& target, const CancelToken& cancel) {
  state.set_repo_activity(repo.id, RepoMirroring{pick_text("Drive · verbinden", "Drive · connecting")});
  const Settings settings = state.settings_snapshot();
  const auto found = std::find_if(settings.drive_accounts.begin(), settings.drive_accounts.end(),
                                  [&](const DriveAccount& a) { return a.id == target.account; });
  if (found == settings.drive_accounts.end())
    return pass_failure(pick_text("Das Google-Drive-Konto ist nicht mehr verbunden.",
                                  "The Google Drive account is no longer connected."));
  const DriveAccount account = *found;
  const SecretRead refresh = read_secret(state.secrets(), drive_secret_key(account.id));
  // A keyring that cannot be read says nothing about whether access is stored.
  if (refresh.unavailable()) return pass_failure(keyring_locked_text());
  if (!refresh.found())
    return pass_failure(pick_text("Für dieses Drive-Konto fehlt der Zugang – bitte neu verbinden.",
                                  "This Drive account has no access – please reconnect."));
  auto client = drive_account_client(state, account);
  if (!client) return pass_failure(std::move(client.error()));
  PassToken token(state.clock(), account, refresh.value, std::move(*client));
  if (auto fetched = token.fetch(); !fetched) return pass_failure(std::move(fetched.error()));
  if (cancel.cancelled()) return pass_cancelled();
  auto list = [&](const std::string& folder) {
    return token.use([&](const std::string& t) { return drive_list_folder(t, folder); });
  };

  DriveSpace space = record_quota(state, account.id, token);
  auto folder = repository_folder(state, repo, target, account, token);
  if (!folder) return pass_failure(std::move(folder.error()));
  if (cancel.cancelled()) return pass_cancelled();

  // Without a lasting local copy, the interim one is all there is to pack. After a failed fetch it
  // may be incomplete, and its bundle could push a good one out in the pruning below.
  if (repo.no_local && repo.mirror.source_status != "ok")
    return pass_failure(repo.mirror.source_text.value_or(
        pick_text("Der Arbeitsort wurde nicht sauber geholt – nichts hochgeladen.",
                  "The working location was not fetched cleanly – nothing uploaded.")));
  const std::optional<fs::path> copy = local_copy_path(state, repo);
  // Git would look for a repository in the folders above one that is not there.
  const RefMap refs = copy && is_git_repository(*copy) ? git_list_refs(*copy, cancel) : RefMap{};
  if (cancel.cancelled()) return pass_cancelled();
  // Covers a missing path, a folder that is not a repository and a repository without refs. From
  // here on copy is known to hold a path.
  if (refs.empty())
    return pass_failure(
        repo.no_local
            ? pick_text(
                  "Der Zwischenstand fehlt – „Jetzt sichern“ holt den Arbeitsort und lädt ihn hoch.",
                  "The interim copy is missing – “Back up now” fetches the working location and uploads it.")
            : pick_text(
                  "Noch keine lokale Kopie – Kestrin holt sie beim nächsten Lauf (oder „Jetzt sichern“).",
                  "No local copy yet – Kestrin fetches it on the next run (or “Back up now”)."));
  const std::string fingerprint = refs_fingerprint(*copy, cancel);
  if (cancel.cancelled()) return pass_cancelled();

  auto git_folder = token.use([&](const std::string& t) { return drive_ensure_folder(t, "Git", *folder); });
  if (!git_folder) return pass_failure(std::move(git_folder.error()));
  auto listing = list(*git_folder);
  if (!listing) return pass_failure(std::move(listing.error()));
  const std::vector<Bundle> before = bundles_of(*listing, repo.name);

  std::vector<std::string> summary;
  // Equal refs are not enough: if the last bundle was deleted on Drive, it is missing from the
  // listing and a new one is uploaded.
  const bool unchanged = target.last_refs == fingerprint && target.last_bundle &&
                         std::any_of(before.begin(), before.end(),
                                     [&](const Bundle& b) { return b.file.name == *target.last_bundle; });
  // The bundle that matches the current refs. Its name may sort as older than others when the
  // clock was set back, so age alone must not decide about it.
  std::optional<std::string> protected_name = target.last_bundle;
  if (!unchanged) {
    auto bundle = pack_and_upload(state, repo, *copy, refs, *git_folder, token, space, cancel);
    if (!bundle) return fail(std::move(bundle.error()));
    // Recorded right after the upload, so a failure in the pruning or the release files does not
    // make the next pass send the same refs again.
    record_drive_upload(state, repo.id, target.id, fingerprint, bundle->name);
    protected_name = bundle->name;
    summary.push_back(fmt::format(fmt::runtime(pick_text("Bündel {} hochgeladen", "bundle {} uploaded")),
                                  format_size_shown(bundle->size)));
  }
  if (cancel.cancelled()) return pass_cancelled();

  // Pruning: the newest `keep` stay, and the protected one whatever its age.
  auto relisted = list(*git_folder);
  if (!relisted) return pass_failure(std::move(relisted.error()));
  std::vector<Bundle> bundles = bundles_of(*relisted, repo.name);
  // Newest first, so the index in the loop below is the number of newer bundles.
  std::stable_sort(bundles.begin(), bundles.end(),
                   [](const Bundle& a, const Bundle& b) { return a.time > b.time; });
  // A stored value of zero counts as one.
  const std::size_t keep = std::max<std::uint32_t>(target.keep, 1);
  std::uint32_t count = 0;
  std::uint64_t bytes = 0;
  std::size_t trashed = 0;
  for (std::size_t i = 0; i < bundles.size(); ++i) {
    const DriveFile& f = bundles[i].file;
    // The trash request comes last, so it is sent only for a bundle that may go. With keep at 2,
    // four bundles and the oldest one protected, only the third is trashed. If the request fails,
    // the bundle is counted as still present.
    if (i >= keep && f.name != protected_name &&
        token.use([&](const std::string& t) { return drive_trash_file(t, f.id); })) {
      ++trashed;
      continue;
    }
    ++count;
    bytes += f.size;
  }
  // Left empty when the followed branch is not among the refs; unlike bundle_commit, no other ref
  // steps in.
  std::optional<std::string> head;
  if (auto branch = effective_branch(repo))
    if (auto it = refs.find("refs/heads/" + *branch); it != refs.end()) head = it->second;
  // Records what is left on Drive after the pruning, not what the listing showed before it.
  state.config.with([&](AppConfig& c) {
    if (DriveTarget* t = live_target(c, repo.id, target.id)) {
      t->bundles = count;
      t->bytes = bytes;
      t->last_head = head;
    }
  });
  if (trashed > 0)
    summary.push_back(fmt::format(
        fmt::runtime(pick_text("{} ältere in den Drive-Papierkorb", "{} older in Drive trash")), trashed));

  // Comes after the bundle is recorded: a failure here fails the pass but costs no second bundle
  // upload.
  if (target.releases && repo.rel.backup && !repo.rel.saved.empty())
    if (auto local_root = releases_folder(state, repo)) {
      auto uploaded = upload_releases(state, repo, *local_root, *folder, token, space, cancel);
      if (!uploaded) return fail(std::move(uploaded.error()));
      if (uploaded->files > 0)
        summary.push_back(fmt::format(fmt::runtime(pick_text("{} Release-Datei(en)", "{} release file(s)")),
                                      uploaded->files));
    }

  if (summary.empty()) return pick_text("Unverändert – nichts hochzuladen", "Unchanged – nothing to upload");
  std::string joined;
  // Joins the parts with commas, as in: bundle 12 MB uploaded, 1 older in Drive trash.
  for (const std::string& part : summary) joined += (joined.empty() ? "" : ", ") + part;
  return joined;
}

}  // namespace kestrin
