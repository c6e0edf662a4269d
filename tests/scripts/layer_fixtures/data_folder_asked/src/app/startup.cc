/*
 * Asks app_data_dir anew on each call and keeps no copy.
 */
#include "core/app_paths.h"
auto prepare() { return app_data_dir(); }
