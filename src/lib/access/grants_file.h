// path_grants.json in the data folder: the grants the user gave, read and written whole.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "core/data_folder.h"
#include "lib/access/grant_policy.h"
#include "util/error.h"
#include "util/json_record.h"

namespace torvane {

// path_grants.json: the object form {"read":[…],"write":[…],"folders":[…]} (missing keys
// empty, other keys ignored, a repeated key refused) or the array form [read, write, folders]
// with trailing arrays optional.
json::Read<Grants> parse_path_grants(std::string_view text);
// Pretty-printed with two spaces, keys "read", "write", "folders"; a path that is not UTF-8
// cannot be written as JSON text and fails.
Result<std::string> serialize_grants(const Grants& grants);

inline constexpr std::string_view kPathGrantsFileName = "path_grants.json";  // in the data folder

// Unreadable: damaged (malformed, not a regular file, not this user's); Refused: the system
// refused the read (`error`), which says nothing of the file.
enum class GrantFileState { Missing, Read, Unreadable, Refused };
struct LoadedGrants {
  Grants grants;
  GrantFileState state = GrantFileState::Missing;
  Error error;
};
// A missing, damaged or malformed file gives three empty sets; so does a refused read, which
// `state` and `error` tell.
LoadedGrants load_path_grants(const DataFolder& folder);

// The grants' text, with `added` (none, or a path not yet in it) in the list `into` of
// `grants`, so that a new grant is written without copying the store.
Result<std::string> grants_text(const Grants& grants, const std::set<std::string>* into, const std::string* added);

// Replaces the file with `bytes` (creating the data folder first when `create_folder`); a file
// there that does not read as grants is set aside first. Errors: "save path grants: {error}".
Result<void> save_path_grants(const DataFolder& folder, std::string_view bytes, bool create_folder);

}  // namespace torvane
