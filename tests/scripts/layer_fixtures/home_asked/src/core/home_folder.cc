#include <cstdlib>
// The one place that asks.
const char* home() { return std::getenv("HOME"); }
