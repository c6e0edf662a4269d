/*
 * Returns what HomeFolder::from_environment gives, asked anew on each call.
 */
#include "core/home_folder.h"
auto found() { return HomeFolder::from_environment(); }
