// Where the program keeps its data and where the user's home folder is.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace torvane {

// `$APPDATA/torvane` when APPDATA is set (tests point it at a scratch folder), else
// `$XDG_DATA_HOME/torvane` (absolute values only), else `~/.local/share/torvane`, and
// "./torvane" only when no home can be found. Never created here. Asked by start-up alone
// (prepare_data_folder), which hands the checked folder to every state as a DataFolder.
std::filesystem::path app_data_dir();

// Where the web view keeps its own website data and cache: never inside the data folder (it
// would make a fresh folder look like an existing install, and WebKit creates it 0755), but
// under `$XDG_CACHE_HOME/torvane` (else `~/.cache/torvane`), one folder per data folder.
std::filesystem::path web_view_data_dir(const std::filesystem::path& data_dir);

// USERPROFILE when set, else HOME, canonicalised; the raw value when it cannot be canonicalised,
// none when neither is set.
std::optional<std::filesystem::path> home_dir();

// USERPROFILE when set, else HOME, as the text it holds (empty when set empty); none when
// neither is set or the value is not UTF-8.
std::optional<std::string> user_profile_text();

// The home folder of the account the process runs as (its effective user), from the user
// database; none when it has no entry or an empty one.
std::optional<std::string> account_home_dir();

}  // namespace torvane
