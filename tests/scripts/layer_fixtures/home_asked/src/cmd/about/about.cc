#include <cstdlib>
#include <pwd.h>
// getenv("HOME") named in a comment is no call.
const char* shown() { return std::getenv("HOME"); }
const char* profile() { return getenv( "USERPROFILE"); }
const char* account(const passwd* entry) { return entry->pw_dir; }
auto again() { return HomeFolder::from_environment(); }
