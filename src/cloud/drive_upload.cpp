#include "cloud/drive_upload.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "cloud/drive_api.hpp"
#include "cloud/google_client.hpp"
#include "forge/engine_error.hpp"
#include "forge/file_body.hpp"
#include "model/file_descriptor.hpp"
#include "model/text.hpp"

namespace kestrin {

namespace {

using namespace std::chrono_literals;

// A chunk of 8 MiB may take this long before it counts as unanswered.
constexpr std::chrono::seconds kChunkTimeLimit{300};
constexpr int kMaxRetries = 3;
constexpr int kMaxNoProgress = 3;

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// The same file, unchanged: a file rewritten in place keeps its size but not its modification time.
bool unchanged(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Only an https address counts: the address alone authorises the chunks, and each byte must be printable
// so that it cannot break the request line.
bool usable_session_address(const std::string& location) {
  if (location.empty()) return false;
  for (unsigned char c : location)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  auto origin = url_origin(location);
  return origin && origin->scheme == "https" && !origin->host.empty();
}

// The offset after the last byte Google holds, from a "Range: bytes=0-N" header; 0 when it says nothing
// usable.
std::uint64_t next_offset(const std::string* range) {
  if (!range) return 0;
  for (unsigned char c : *range)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return 0;
  const std::size_t dash = range->rfind('-');
  const std::string_view last =
      dash == std::string::npos ? std::string_view(*range) : std::string_view(*range).substr(dash + 1);
  std::optional<std::uint64_t> n = parse_drive_count(last);
  if (!n || *n == UINT64_MAX) return 0;
  return *n + 1;
}

}  // namespace

std::string no_upload_url_text() { return "Google hat keine Upload-Adresse geliefert."; }

Result<std::string, UploadFailure> upload_resumable(EngineState& state, const DriveUpload& upload,
                                                    Sleeper& sleeper, const CancelToken& cancel) {
  auto failure = [](std::string text) { return fail(UploadFailure{std::move(text), false}); };
  auto cancelled = [] { return fail(UploadFailure{engine_error_text(EngineError::cancelled()), true}); };
  const std::function<bool()> keep_going = [&cancel] { return !cancel.cancelled(); };
  const std::string shown = to_valid_utf8(upload.file.string());
  const std::string changed_text = fmt::format("{}: Datei hat sich während des Hochladens verändert.", shown);

  if (cancel.cancelled()) return cancelled();
  struct stat start {};
  if ((upload.descriptor >= 0 ? ::fstat(upload.descriptor, &start) : ::stat(upload.file.c_str(), &start)) !=
      0)
    return failure(fmt::format("{}: {}", shown, system_text(errno)));
  const std::uint64_t total = static_cast<std::uint64_t>(start.st_size);

  HttpRequest session;
  session.method = "POST";
  session.url = drive_upload_url() + "?uploadType=resumable&fields=id";
  session.set_header("Authorization", "Bearer " + upload.access_token, true);
  session.set_header("X-Upload-Content-Length", std::to_string(total));
  session.set_header("X-Upload-Content-Type", "application/octet-stream");
  session.set_header("Content-Type", "application/json; charset=UTF-8");
  session.body =
      nlohmann::json{{"name", upload.name}, {"parents", nlohmann::json::array({upload.parent_id})}}.dump(
          -1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto opened = google_exchange(session, keep_going);
  if (!opened) {
    if (cancel.cancelled()) return cancelled();
    return failure(google_network_error_text(opened.error()));
  }
  if (opened->head.status != 200)
    return failure(google_error_text(static_cast<std::uint16_t>(opened->head.status), opened->body));
  const std::string* location = opened->head.header("location");
  if (!location || !usable_session_address(*location)) return failure(no_upload_url_text());
  const std::string session_url = *location;

  FileDescriptor opened_here(upload.descriptor >= 0 ? -1 : ::open(upload.file.c_str(), O_RDONLY | O_CLOEXEC));
  const int fd = upload.descriptor >= 0 ? upload.descriptor : opened_here.get();
  if (fd < 0) return failure(system_text(errno));

  std::uint64_t offset = 0;  // what Google holds, as far as known; the next chunk starts there
  int no_progress = 0;
  auto report = [&] {
    const auto percent =
        total == 0 ? 100u : static_cast<unsigned>(static_cast<unsigned __int128>(offset) * 100 / total);
    std::string step = upload.release_prefix
                           ? fmt::format("{} {} %", *upload.release_prefix, percent)
                           : fmt::format("Drive · {} {} %", pick_text("hochladen", "uploading"), percent);
    state.set_repo_activity(upload.repo_id, RepoMirroring{std::move(step)});
  };
  // The chunks are read from the file as they are sent, so each attempt checks that it is still the file
  // whose size Google was given.
  auto changed = [&]() -> std::optional<std::string> {
    struct stat now {};
    if (::fstat(fd, &now) != 0) return system_text(errno);
    if (!unchanged(start, now)) return changed_text;
    return std::nullopt;
  };

  for (;;) {
    if (cancel.cancelled()) return cancelled();
    if (auto why = changed()) return failure(*why);

    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(kUploadChunkSize, total - offset));
    std::string range;
    if (total > 0) {
      if (length == 0) return failure(changed_text);
      range = fmt::format("bytes {}-{}/{}", offset, offset + length - 1, total);
    } else {
      range = "bytes */0";
    }

    HttpRequest chunk;
    chunk.method = "PUT";
    chunk.url = session_url;
    chunk.set_header("Content-Range", range);
    // Read from the file straight into the HTTP layer's send buffer while it is sent, so that the disk
    // works while the network does and no copy of the chunk is held; a repeated request reads it again.
    std::optional<FileBodyFailure> read_failure;
    chunk.body_source = file_body(fd, offset, length, read_failure);
    chunk.time_limit = kChunkTimeLimit;
    // "308 Resume Incomplete" is Drive's answer, not a redirect.
    chunk.follow_redirects = false;

    std::optional<GoogleReply> reply;
    for (int retries = 0;;) {
      auto sent = google_exchange(chunk, keep_going);
      if (!sent && cancel.cancelled()) return cancelled();
      if (read_failure)
        return failure(read_failure->error == 0 ? changed_text : system_text(read_failure->error));
      if (sent && sent->head.status < 500) {
        reply = std::move(sent.value());
        break;
      }
      if (++retries > kMaxRetries)
        return failure(sent ? fmt::format("Google meldet Fehler {}", sent->head.status)
                            : google_network_error_text(sent.error()));
      sleeper.sleep_for(std::chrono::seconds(1 << retries));
      if (cancel.cancelled()) return cancelled();
      if (auto why = changed()) return failure(*why);
    }

    const std::uint64_t previous = offset;
    offset += length;
    report();
    const int status = reply->head.status;
    if (status == 308) {
      if (length == 0) return failure("Hochladen unvollständig.");
      const std::uint64_t next = next_offset(reply->head.header("range"));
      if (next >= offset) {
        no_progress = 0;
        continue;
      }
      if (next > previous) {
        no_progress = 0;
      } else if (++no_progress > kMaxNoProgress) {
        return failure("Google nimmt die Datei nicht an (Hochladen kommt nicht voran).");
      }
      offset = next;
      report();
      continue;
    }
    if (status == 200 || status == 201) {
      if (auto id = reply->body.is_object() ? json_string_value(reply->body.value("id", nlohmann::json()))
                                            : std::nullopt)
        return std::move(*id);
      return failure("Hochladen ohne Bestätigung beendet.");
    }
    return failure(google_error_text(static_cast<std::uint16_t>(status), reply->body));
  }
}

}  // namespace kestrin
