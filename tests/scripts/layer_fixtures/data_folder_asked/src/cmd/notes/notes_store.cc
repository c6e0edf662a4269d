#include "core/app_paths.h"
// app_data_dir() named in a comment is no call.
auto tabs() { return app_data_dir() / "tabs"; }
