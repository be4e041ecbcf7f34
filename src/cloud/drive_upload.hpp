#pragma once
// Puts one local file into one Drive folder with Drive's resumable upload: a
// session, then the file in chunks of 8 MiB, each read from disk as it is sent
// and answered once, resumed where Google's "308" says its copy ends, server
// failures retried after 2, 4 and 8 s. The only way files reach Drive.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/engine_state.hpp"
#include "model/clock.hpp"
#include "model/result.hpp"

namespace kestrin {

// Every chunk but the last must be a multiple of 256 KiB at Drive.
inline constexpr std::size_t kUploadChunkSize = 8'388'608;
static_assert(kUploadChunkSize % (256 * 1024) == 0, "Drive takes chunks only in multiples of 256 KiB");

struct DriveUpload {
  std::string access_token;    // for the session request only: the session address authorises the chunks
  std::filesystem::path file;  // also the path named in failure texts
  // An open descriptor of `file` to read from instead of opening the path; the caller keeps and closes it.
  // A staged file is opened once: whatever happens to its path meanwhile, the bytes sent are those checked.
  int descriptor = -1;
  std::string name;  // of the file in Drive
  std::string parent_id;
  std::string repo_id;  // whose activity shows the progress
  // The progress wording: none for a bundle ("Drive · hochladen {} %"), else
  // this text before the percentage.
  std::optional<std::string> release_prefix;
};

struct UploadFailure {
  std::string text;
  // The caller's cancel ended the upload ("Abgebrochen." / "Cancelled."): a
  // caller records nothing then. The session is left to expire at Google.
  bool cancelled = false;
};

// "Google hat keine Upload-Adresse geliefert."
std::string no_upload_url_text();

// Uploads the file and gives the new Drive file's id. Waits between retries go
// through `sleeper`; `cancel` is tested before each chunk, inside every
// transfer and after each wait. A file whose size or modification time changes
// during the upload is refused. Blocking; call with no lock held.
Result<std::string, UploadFailure> upload_resumable(EngineState& state, const DriveUpload& upload,
                                                    Sleeper& sleeper, const CancelToken& cancel);

}  // namespace kestrin
