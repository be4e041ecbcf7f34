#include "engine/snapshot_download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <system_error>

#include "engine/page_events.hpp"
#include "forge/forge_requests.hpp"
#include "forge/repo_links.hpp"
#include "model/files.hpp"
#include "model/services.hpp"
#include "model/text.hpp"

namespace kestrin {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// Forge archives can take hours for huge repositories; only the API fallback names a limit of its own.
constexpr std::chrono::seconds kFallbackTimeLimit{21'600};
// The end-of-central-directory record is 22 bytes followed by a comment of at most 65,535 bytes.
constexpr std::size_t kEocdSize = 22;
constexpr std::size_t kEocdSearch = kEocdSize + 65'535;
// Pieces from the network are small (a TLS record); writing them in larger runs keeps the system calls few.
// A run stays small enough to be still in the processor's cache when the kernel copies it into the file:
// runs of 1 MiB cost more than they save.
constexpr std::size_t kWriteBuffer = 256u << 10;
// Each run of this many written bytes is sent on its way to the disk at once: the disk then works while
// the body arrives, and the final sync finds little left to write.
constexpr std::uint64_t kDiskRun = 8u << 20;

EngineError not_a_zip() {
  return EngineError::message(pick_text("GitHub hat kein gültiges ZIP-Archiv geliefert.",
                                        "GitHub didn’t deliver a valid ZIP archive."));
}
EngineError incomplete() {
  return EngineError::message(pick_text("Der Download ist unvollständig.", "The download is incomplete."));
}
EngineError errno_error() { return file_error(std::error_code(errno, std::generic_category())); }

std::optional<std::uint64_t> exact_length(const HttpResponseHead& head) {
  const std::string* value = head.header("Content-Length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return n;
}

// The download file, written in large runs and on to the disk while it grows, never left open.
class PartFile {
 public:
  PartFile() = default;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() { close(); }
  Status<EngineError> open(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) return fail(errno_error());
    buffer_.reserve(kWriteBuffer);
    return ok_unit;
  }
  Status<EngineError> write(std::string_view piece) {
    if (buffer_.size() + piece.size() > kWriteBuffer) {
      if (auto s = flush(); !s) return s;
      if (piece.size() >= kWriteBuffer) return write_all(piece);
    }
    buffer_.append(piece);
    return ok_unit;
  }
  Status<EngineError> flush() {
    auto s = write_all(buffer_);
    buffer_.clear();
    return s;
  }
  Status<EngineError> sync() {
    if (::fsync(fd_) != 0) return fail(errno_error());
    return ok_unit;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  Status<EngineError> write_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errno_error());
      }
      data.remove_prefix(static_cast<std::size_t>(n));
      written_ += static_cast<std::uint64_t>(n);
    }
    send_to_disk();
    return ok_unit;
  }
  // Starts the writing of the newest full run without waiting for it. Its failure is left to the final
  // sync, which reports whatever did not reach the disk.
  void send_to_disk() {
    if (written_ - started_ < kDiskRun) return;
    (void)::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(written_ - started_),
                            SYNC_FILE_RANGE_WRITE);
    started_ = written_;
  }
  int fd_ = -1;
  std::string buffer_;
  std::uint64_t written_ = 0;  // bytes written to the file
  std::uint64_t started_ = 0;  // bytes whose writing to the disk has been started
};

// Whether the file ends in an end-of-central-directory record whose comment runs exactly to the end: a ZIP
// cut anywhere, even inside its comment, fails this. Forge archives carry the commit id as that comment.
bool ends_as_zip(const fs::path& path, std::uint64_t size) {
  if (size < kEocdSize) return false;
  const std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(size, kEocdSearch));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string tail(tail_size, '\0');
  std::size_t got = 0;
  while (got < tail_size) {
    const ssize_t n =
        ::pread(fd, tail.data() + got, tail_size - got, static_cast<off_t>(size - tail_size + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got != tail_size) return false;
  for (std::size_t at = tail_size - kEocdSize + 1; at-- > 0;) {
    if (tail.compare(at, 4, "PK\x05\x06") != 0) continue;
    const auto comment = static_cast<std::size_t>(static_cast<unsigned char>(tail[at + 20])) |
                         static_cast<std::size_t>(static_cast<unsigned char>(tail[at + 21])) << 8;
    if (at + kEocdSize + comment == tail_size) return true;
  }
  return false;
}

struct Request {
  HttpRequest request;
  bool fallback_allowed = false;  // the public GitHub host with a token
};

Request archive_request(const SnapshotJob& job) {
  const RepoEntry& repo = job.repo;
  const std::string owner = path_segments(repo.owner);
  const std::string name = path_segments(repo.name);
  const std::string sha = path_segments(job.commit);
  HttpRequest r;
  r.user_agent = std::string(kApiUserAgent);
  if (is_github_host(repo.host)) {
    r.url = "https://" + services().github_archive_host + "/" + owner + "/" + name + "/zip/" + sha;
    return {std::move(r), job.token.has_value()};
  }
  if (job.token) {
    r = gitlab_request("https://" + repo.host + "/api/v4/projects/" +
                           gitlab_project_path(repo.owner, repo.name) +
                           "/repository/archive.zip?sha=" + percent_encode(job.commit),
                       job.token);
    r.time_limit.reset();
    return {std::move(r), false};
  }
  r.url = "https://" + repo.host + "/" + owner + "/" + name + "/-/archive/" + sha + "/" + name + "-" + sha +
          ".zip";
  return {std::move(r), false};
}

HttpRequest fallback_request(const SnapshotJob& job) {
  HttpRequest r =
      github_request("https://" + services().github_api_host + "/repos/" + path_segments(job.repo.owner) +
                         "/" + path_segments(job.repo.name) + "/zipball/" + path_segments(job.commit),
                     job.token);
  r.time_limit = kFallbackTimeLimit;
  return r;
}

std::optional<EngineError> archive_status_error(int status) {
  if (status >= 200 && status <= 299) return std::nullopt;
  if (status == 401 || status == 403 || status == 404) return EngineError::not_found();
  if (status == 429) return EngineError::rate_limited();
  return EngineError::http_status(static_cast<std::uint16_t>(std::clamp(status, 0, 65535)));
}

// One exchange streamed into the download file, created only once a 2xx head has come.
struct Transfer {
  const SnapshotJob& job;
  const fs::path& part;
  DownloadProgress& progress;

  std::optional<HttpResponseHead> head;
  bool file_open = false;
  PartFile file;
  std::optional<std::uint64_t> total;
  std::uint64_t received = 0;
  std::string first_bytes;          // up to the two that must read "PK"
  std::optional<EngineError> stop;  // why one of our callbacks ended the transfer

  bool halt(EngineError why) {
    stop = std::move(why);
    return false;
  }

  Result<HttpResponseHead, HttpError> send(HttpClient& client, const HttpRequest& request) {
    HttpHandlers h;
    h.on_head = [this](const HttpResponseHead& reply) {
      head = reply;
      if (archive_status_error(reply.status)) return false;
      if (job.cancel.cancelled()) return halt(EngineError::cancelled());
      if (auto s = file.open(part); !s) return halt(s.error());
      file_open = true;
      total = exact_length(reply);
      progress.report(0, total);
      return true;
    };
    h.on_data = [this](std::string_view piece) {
      if (job.cancel.cancelled()) return halt(EngineError::cancelled());
      // However the body is cut into pieces, its first two bytes are tested.
      if (first_bytes.size() < 2) {
        first_bytes.append(piece.substr(0, 2 - first_bytes.size()));
        if (first_bytes.size() == 2 && first_bytes != "PK") return halt(not_a_zip());
      }
      if (auto s = file.write(piece); !s) return halt(s.error());
      received += piece.size();
      progress.report(received, total);
      return true;
    };
    // Also while the forge prepares the archive (no head yet) or the body stalls: a cancel then must end
    // the job as cancelled, not as a lost connection.
    h.keep_going = [this] { return !job.cancel.cancelled() || halt(EngineError::cancelled()); };
    return client.send(request, h);
  }
};

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

std::string success_message(const SnapshotJob& job, std::uint64_t size, std::size_t pruned) {
  const std::string sha7 = job.commit.substr(0, 7);
  const std::string shown = format_size(size);
  std::string text;
  if (job.versions.empty())
    text = "Erste Sicherung erstellt (" + shown + ")";
  else if (!job.same_commit)
    text = "Neuer Stand " + sha7 + " gesichert (" + shown + ")";
  else if (!job.newest_is_current)
    text = "Repository wurde auf Stand " + sha7 + " zurückgesetzt – Sicherung aktualisiert (" + shown + ")";
  else
    text = "Sicherung erneuert (" + shown + ")";
  if (pruned == 1) text += " – älteste Sicherung entfernt";
  if (pruned > 1) text += " – " + std::to_string(pruned) + " alte Sicherungen entfernt";
  return text;
}

// Gives the permit back whatever way the download ends.
struct Permit {
  DownloadPermits& permits;
  ~Permit() { permits.release(); }
};

}  // namespace

DownloadProgress::DownloadProgress(EngineState& state, std::string id)
    : state_(state), id_(std::move(id)), start_(state.clock().steady_now()), last_(start_ - 1s) {}

void DownloadProgress::report(std::uint64_t received, std::optional<std::uint64_t> total) {
  const auto now = state_.clock().steady_now();
  if (now - last_ < kInterval && !(total && received == *total)) return;
  last_ = now;
  const double seconds = std::max(std::chrono::duration<double>(now - start_).count(), 0.001);
  const RepoDownloading progress{received, total, static_cast<double>(received) / seconds};
  state_.store_repo_activity(id_, progress);
  emit_repo_progress(state_, id_, progress);
}

void spawn_auto_analysis(EngineState& state, const std::string& id) {
  AutoAnalysis analysis = state.auto_analysis();
  if (!analysis) return;
  try {
    analysis(state, id);
  } catch (...) {
    // No thread to run it on: the analysis is a convenience, the snapshot is stored all the same.
  }
}

Result<RepoOutcome, EngineError> download_snapshot(EngineState& state, const SnapshotJob& job) {
  state.set_repo_activity(job.id, RepoQueued{});
  // Waiting for a permit can take as long as other downloads run; a cancel meanwhile ends the wait.
  while (!job.permits->try_acquire_for(50ms))
    if (job.cancel.cancelled()) return fail(EngineError::cancelled());
  Permit permit{*job.permits};
  if (job.cancel.cancelled()) return fail(EngineError::cancelled());
  state.set_repo_activity(job.id, RepoDownloading{});

  const std::optional<fs::path> folder =
      repo_backup_folder(*job.settings.backup_dir, job.repo.host, job.repo.owner, job.repo.name);
  if (!folder) return fail(EngineError::file_error("no backup folder for this repository"));
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return fail(file_error(ec));

  const std::string file_name =
      job.same_commit && job.newest_is_current
          ? job.same_commit->file_name
          : version_file_name(job.repo.name, job.branch, job.commit, to_local_date_time(state.clock().now()));
  const fs::path final_path = *folder / file_name;
  const fs::path part = *folder / ("." + file_name + ".part");
  DownloadProgress progress(state, job.id);

  auto [request, fallback_allowed] = archive_request(job);
  std::optional<Transfer> transfer;
  transfer.emplace(job, part, progress);
  auto sent = transfer->send(state.client(), request);
  if (fallback_allowed && !sent && !transfer->file_open && transfer->head &&
      archive_status_error(transfer->head->status)) {
    transfer.emplace(job, part, progress);
    sent = transfer->send(state.client(), fallback_request(job));
  }
  Transfer& t = *transfer;
  if (!sent) {
    if (!t.file_open) {
      if (t.stop) return fail(*t.stop);  // cancelled or the file could not be made
      if (t.head)
        if (auto status = archive_status_error(t.head->status)) return fail(*status);
      return fail(offline_error(sent.error()));
    }
    t.file.close();
    remove_quietly(part);
    if (t.stop) return fail(*t.stop);
    return fail(offline_error(sent.error()));
  }

  if (auto s = t.file.flush(); !s) return fail(s.error());
  if (auto s = t.file.sync(); !s) return fail(s.error());
  t.file.close();
  if (t.received > 0 && t.first_bytes != "PK") {
    remove_quietly(part);
    return fail(not_a_zip());
  }
  // A body cut short or without its central directory is no archive: it must never become the newest
  // version, nor push an older, whole one out.
  if ((t.total && t.received < *t.total) || !ends_as_zip(part, t.received)) {
    remove_quietly(part);
    return fail(incomplete());
  }
  fs::rename(part, final_path, ec);
  if (ec) {
    remove_quietly(part);
    return fail(file_error(ec));
  }
  sync_folder(*folder);

  if (job.same_commit && job.same_commit->path != final_path) remove_quietly(job.same_commit->path);
  write_repository_url(*folder, repo_web_url(job.repo));

  // The new file is kept whatever the times in the names say: a clock set back would otherwise make it look
  // like the oldest.
  std::vector<VersionFile> versions =
      list_repo_versions(*job.settings.backup_dir, job.repo.host, job.repo.owner, job.repo.name, job.branch);
  auto fresh = std::find_if(versions.begin(), versions.end(),
                            [&](const VersionFile& v) { return v.path == final_path; });
  if (fresh != versions.end()) std::rotate(versions.begin(), fresh, fresh + 1);
  const std::size_t pruned = prune_versions(versions, job.settings.keep_versions);

  state.mark_downloaded(job.id);
  (void)save_config(state);
  write_log(state, "success", success_message(job, t.received, pruned), job.label);

  if (job.settings.ai_auto && trimmed_ai_api_key(job.settings) && !job.repo.ai)
    spawn_auto_analysis(state, job.id);
  return RepoOutcome::Updated;
}

}  // namespace kestrin
