// The data folder the environment names now (APPDATA, else the XDG data home), for a test's
// set-up: the states take their folder as start-up hands it to them.
#pragma once

#include "core/app_paths.h"
#include "core/data_folder.h"

namespace torvane::testing {

inline DataFolder env_data_folder() { return DataFolder(app_data_dir(HomeFolder::from_environment())); }

// The home folder the environment names now, as start-up finds it.
inline HomeFolder env_home_folder() { return HomeFolder::from_environment(); }

}  // namespace torvane::testing
