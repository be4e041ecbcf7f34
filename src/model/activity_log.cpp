#include "model/activity_log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include "model/json_writer.hpp"

namespace kestrin {
namespace fs = std::filesystem;

namespace {

struct LocalTime {
  std::tm tm{};
  long nanos = 0;
};

// The local broken-down time of `time` shifted by the offset that was in force
// when the entry was made, so file line and event show the same moment.
LocalTime local_parts(std::chrono::system_clock::time_point time, int offset) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(time.time_since_epoch()).count();
  long long secs = ns / 1'000'000'000;
  long nanos = static_cast<long>(ns % 1'000'000'000);
  if (nanos < 0) nanos += 1'000'000'000, --secs;
  std::time_t shifted = static_cast<std::time_t>(secs + offset);
  LocalTime out;
  gmtime_r(&shifted, &out.tm);
  out.nanos = nanos;
  return out;
}

int local_offset(std::chrono::system_clock::time_point time) {
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  localtime_r(&t, &tm);
  return static_cast<int>(tm.tm_gmtoff);
}

// One write of the whole line, so that lines of threads writing at the same
// time never mix; the loop only covers interrupted or short writes.
void append_line(const fs::path& file, const std::string& line) {
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

std::string local_rfc3339(std::chrono::system_clock::time_point time, int offset) {
  LocalTime t = local_parts(time, offset);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", t.tm.tm_year + 1900, t.tm.tm_mon + 1,
                                t.tm.tm_mday, t.tm.tm_hour, t.tm.tm_min, t.tm.tm_sec);
  if (t.nanos % 1'000'000 == 0) {
    if (t.nanos) out += fmt::format(".{:03}", t.nanos / 1'000'000);
  } else if (t.nanos % 1'000 == 0) {
    out += fmt::format(".{:06}", t.nanos / 1'000);
  } else {
    out += fmt::format(".{:09}", t.nanos);
  }
  int a = offset < 0 ? -offset : offset;
  out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
  return out;
}

std::string log_file_line(const LogEntry& e) {
  LocalTime t = local_parts(e.time, e.utc_offset_seconds);
  std::string line =
      fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} [{}] ", t.tm.tm_year + 1900, t.tm.tm_mon + 1,
                  t.tm.tm_mday, t.tm.tm_hour, t.tm.tm_min, t.tm.tm_sec, e.level);
  if (e.repo) {
    line += *e.repo;
    line += ": ";
  }
  line += e.message;
  line += '\n';
  return line;
}

std::string log_entry_json(const LogEntry& e) {
  // A message may carry bytes that are not UTF-8 (an outside error text): the
  // file keeps them, the page gets replacement characters.
  JsonWriter w(JsonWriter::Style::compact);
  w.begin_object();
  w.key("time");
  w.string(local_rfc3339(e.time, e.utc_offset_seconds));
  w.key("level");
  w.string(e.level);
  w.key("message");
  w.string(e.message);
  w.key("repo");
  if (e.repo) {
    w.string(*e.repo);
  } else {
    w.null();
  }
  w.end_object();
  return w.take();
}

void emit_log_entry(EventSink& sink, const LogEntry& entry) {
  try {
    sink.emit("log", log_entry_json(entry));
  } catch (...) {
    // Sending is best effort: the entry is in the file and the list already.
  }
}

ActivityLog::ActivityLog(fs::path file, EventSink& sink, const Clock& clock)
    : file_(std::move(file)), sink_(sink), clock_(clock) {}

void ActivityLog::write(std::string level, std::string message, std::optional<std::string> repo) {
  LogEntry entry;
  entry.time = clock_.now();
  entry.utc_offset_seconds = local_offset(entry.time);
  entry.level = std::move(level);
  entry.message = std::move(message);
  entry.repo = std::move(repo);

  append_line(file_, log_file_line(entry));
  {
    std::lock_guard lock(mu_);
    entries_.push_front(entry);
    if (entries_.size() > kMaxEntries) entries_.pop_back();
  }
  emit_log_entry(sink_, entry);
}

std::vector<LogEntry> ActivityLog::entries() const {
  std::lock_guard lock(mu_);
  return {entries_.begin(), entries_.end()};
}

void rotate_activity_log(const fs::path& log_file) {
  std::error_code ec;
  if (!fs::is_regular_file(log_file, ec)) return;
  std::uintmax_t size = fs::file_size(log_file, ec);
  if (ec || size <= kLogRotateAboveBytes) return;
  fs::path old = log_file;
  old.replace_extension("old.log");
  fs::rename(log_file, old, ec);
}

}  // namespace kestrin
