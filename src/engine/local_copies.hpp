#pragma once
// Where the full local copies of the repositories live: the copies folder the
// user chose (or "Kopien" in the data folder), and the interim folder for the
// repositories kept on no disk of the user's ("Nothing on this PC"), whose
// copies exist only while a job needs them.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "engine/engine_state.hpp"
#include "model/file_descriptor.hpp"
#include "model/result.hpp"

namespace kestrin {

// The setting mirrorDir when set, else "Kopien" in the data folder. Nothing is created.
std::filesystem::path copies_folder(const EngineState& state);

// Fixed at start (AppPaths); emptied at every start.
std::filesystem::path interim_folder(const EngineState& state);

// The bare copy of a repository (its wiki's with `wiki`): below the interim
// folder in "Nothing on this PC" mode, else below the copies folder; then the
// host and each segment of the owner path, and the name with ".git" or
// ".wiki.git"; every part passed through sanitize_path_segment. None for a
// repository the path check refuses (check_repo_path), so no stored text can
// name a folder elsewhere. Reads the settings under the state lock.
std::optional<std::filesystem::path> local_copy_path(const EngineState& state, const RepoEntry& repo,
                                                     bool wiki = false);

// "_tmp" below the interim folder (`interim`) or below the copies folder:
// where release files and Drive bundles are staged.
std::filesystem::path mirror_temp_folder(const EngineState& state, bool interim);

// One file staged in the temporary folder, open for reading and writing;
// closed and removed when it goes, whatever became of it.
class StagingFile {
 public:
  StagingFile(std::filesystem::path path, FileDescriptor fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  ~StagingFile();
  StagingFile(StagingFile&& other) noexcept
      : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }

 private:
  std::filesystem::path path_;
  FileDescriptor fd_;
};

// Makes a new file for `name` in `folder`: "{ms}-{sanitize_name(name)}" with
// the milliseconds of `now`, the name part cut at a character boundary so the
// whole fits in 255 bytes. Jobs share the folder and may meet in one
// millisecond, so the file is made exclusively, and a taken name gives way to
// a fresh one with the same "{ms}-" prefix. Fails with the system's error.
Result<StagingFile, std::error_code> create_staging_file(const std::filesystem::path& folder,
                                                         std::chrono::system_clock::time_point now,
                                                         std::string_view name);

// What a run that ended before its clean-up can leave in the temporary folder
// below the copies folder: staged files (names that begin with digits and a
// "-", up to 2 GB each) and Drive bundle folders ("kestrin-bundle-" and six
// letters or digits). Removes those, links of such names without what they
// point to, and nothing else: the user may have chosen a copies folder with a
// "_tmp" of their own. A "_tmp" that is a link is left alone. Errors are
// ignored.
void remove_staging_leftovers(const std::filesystem::path& temp_folder);

// Deletes the repository's copy and wiki copy when they lie inside the
// interim folder, then the folders above them that became empty, never the
// interim folder itself. No symbolic link is followed; errors are ignored.
// Blocks while it deletes.
void remove_interim_copy(const EngineState& state, const RepoEntry& repo);

// Removes the repository's interim copy (remove_interim_copy) unless a job may still use it: one that
// holds the repository, or one with a mark in the busy set. The test and the removal happen under a claim
// of the repository taken for them, so no job can claim it in between; one that tries is refused as busy.
// True when the copy went. Call with no lock of the state held.
bool remove_unused_interim_copy(EngineState& state, const RepoEntry& repo);

// The clean-up at the end of a check run: the interim copy of every repository in "Nothing on this PC"
// mode that neither has an activity nor stands in the busy set, then "_tmp" below the interim folder
// while no repository has either. Errors are ignored. Call with no lock of the state held.
void clean_up_interim_copies(EngineState& state);

}  // namespace kestrin
