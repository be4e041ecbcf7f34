#pragma once
// How a release lands on disk: the folder named after its tag, the cleaned file names, the user's file
// filter and the notes file beside the files. Texts only; nothing here touches the disk.
#include <string>
#include <string_view>
#include <vector>

#include "forge/forge_calls.hpp"

namespace kestrin {

// Letters and digits of every script, "-", "_", ".", "+", "(", ")" and the blank stay; everything else
// becomes "_". A result that is empty or made only of dots would name the releases folder itself or its
// parent, so it becomes "release".
std::string release_folder_name(std::string_view tag);

// Control characters and < > : " / \ | ? * become "_". A result that is empty or made only of dots becomes
// "datei", so a file always stays inside its release folder.
std::string release_file_name(std::string_view asset_name);

// True for a name that is exactly one entry of a folder: not empty, not "." or "..", without "/", "\" or
// NUL. Folder names read back from the state file are checked with it before anything is written or
// deleted there.
bool is_single_path_component(std::string_view name);

// The patterns of a file filter in order: cut at ",", ";" and line feeds, trimmed of white space, in lower
// case; empty pieces are dropped.
std::vector<std::string> split_patterns(std::string_view filter);

// The whole name against the whole pattern, byte by byte: "*" any run of bytes, "?" exactly one byte.
bool glob_match(std::string_view pattern, std::string_view name);

// Whether the filter given as its patterns takes the asset: "!" patterns exclude and win; without any
// other pattern everything else is taken, else at least one must match. A pattern without "*" or "?"
// matches names that contain it.
bool filter_takes(const std::vector<std::string>& patterns, std::string_view asset_name);

// The text of "Release.md" in the current language. `source` is host "/" owner path "/" name.
std::string release_notes(const ForgeRelease& release, std::string_view kind, std::string_view source);

}  // namespace kestrin
