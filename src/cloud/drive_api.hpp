#pragma once
// The Drive REST calls the backup needs, one operation each, on the Google
// client. Every failure is one German text (google_error_text or
// google_network_error_text). Files are only ever moved to the Drive trash,
// never deleted.
//
// Ids from replies and from the state file go into request paths
// percent-encoded as one segment: an id holding "/", "?" or "#" must not turn
// a request with the bearer token into a request for something else.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/result.hpp"

namespace kestrin {

inline constexpr std::string_view kDriveFolderMimeType = "application/vnd.google-apps.folder";

// One entry of a folder listing.
struct DriveFile {
  std::string id;          // empty when the reply gave none
  std::string name;        // likewise
  std::uint64_t size = 0;  // 0 when the reply gave none or no decimal count that fits
  bool folder = false;     // the entry's mimeType is exactly the folder type

  bool operator==(const DriveFile&) const = default;
};

// The storage quota of a Drive account, in bytes.
struct DriveQuota {
  std::optional<std::uint64_t> limit;  // none: no limit
  std::uint64_t usage = 0;
  std::uint64_t usage_in_drive_trash = 0;

  bool operator==(const DriveQuota&) const = default;
};

// A count as Drive sends it, a decimal text: digits with an optional leading
// "+"; none for anything else, an empty text or a count beyond 64 bits.
std::optional<std::uint64_t> parse_drive_count(std::string_view text);

// Doubles every backslash, then puts a backslash before every apostrophe: for
// names and ids placed between apostrophes in a Drive query.
std::string drive_query_escape(std::string_view text);

// GET with the bearer token; the reply's JSON (null for a body that is no JSON).
Result<nlohmann::json> drive_get_json(const std::string& access_token, const std::string& url);
// `method` is POST or PATCH; the body goes as JSON.
Result<nlohmann::json> drive_send_json(std::string_view method, const std::string& url,
                                       const std::string& access_token, const nlohmann::json& body);

// Listings of a folder end after this many pages of 1000 entries, far beyond
// what a repository's folders hold.
inline constexpr std::size_t kMaxDriveListPages = 100;

// Every entry of the folder that is not in the trash, over all pages, in the
// replies' order. A failure on any page is the result; nothing of the pages
// before it is kept. A listing that still names a next page after
// kMaxDriveListPages fails.
Result<std::vector<DriveFile>> drive_list_folder(const std::string& access_token,
                                                 const std::string& folder_id);

// False when Drive no longer knows the item (404) or it lies in the trash.
Result<bool> drive_item_alive(const std::string& access_token, const std::string& id);

Result<DriveQuota> drive_read_quota(const std::string& access_token);

// Moves the file or folder to the Drive trash.
Status<> drive_trash_file(const std::string& access_token, const std::string& id);

// The id of the folder of that name in the parent ("root", the Drive's top
// folder, when none is given); made when there is none. The first match wins
// when several folders have the name.
Result<std::string> drive_ensure_folder(const std::string& access_token, const std::string& name,
                                        const std::optional<std::string>& parent_id);

}  // namespace kestrin
