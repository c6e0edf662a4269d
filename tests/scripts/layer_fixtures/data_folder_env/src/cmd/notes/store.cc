#include <cstdlib>
// The environment asked again for the data folder.
const char* folder() { return std::getenv("APPDATA"); }
