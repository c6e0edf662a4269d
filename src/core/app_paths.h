// Where the program keeps its data and where the user's home folder is.
#pragma once

#include <filesystem>
#include <optional>

namespace torvane {

// `$APPDATA/torvane` when APPDATA is set (tests point it at a scratch folder), else
// `$XDG_DATA_HOME/torvane` (absolute values only), else `~/.local/share/torvane`, and
// "./torvane" only when no home can be found. Never created here: writers create what they need.
std::filesystem::path app_data_dir();

// USERPROFILE when set, else HOME, canonicalised; the raw value when it cannot be canonicalised,
// none when neither is set.
std::optional<std::filesystem::path> home_dir();

}  // namespace torvane
