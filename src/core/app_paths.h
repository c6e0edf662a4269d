// Where the program keeps its data and the web view's, below the folders the home names.
#pragma once

#include <filesystem>

#include "core/home_folder.h"

namespace torvane {

// `$APPDATA/torvane` when APPDATA is set (tests point it at a scratch folder), else
// `{data home}/torvane` (`$XDG_DATA_HOME`, else `~/.local/share`), and "./torvane" only when
// no home can be found. Never created here. Asked by start-up alone (prepare_data_folder),
// which hands the checked folder to every state as a DataFolder.
std::filesystem::path app_data_dir(const HomeFolder& home);

// Where the web view keeps its own website data and cache: never inside the data folder (it
// would make a fresh folder look like an existing install, and WebKit creates it 0755), but
// under `{cache home}/torvane` (`$XDG_CACHE_HOME`, else `~/.cache`), one folder per data folder.
std::filesystem::path web_view_data_dir(const HomeFolder& home, const std::filesystem::path& data_dir);

}  // namespace torvane
