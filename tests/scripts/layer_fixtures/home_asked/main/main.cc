/*
 * Exits with 1 when XDG_DATA_HOME is unset; an empty value gives 0.
 */
#include <cstdlib>
int main() { return std::getenv("XDG_DATA_HOME") == nullptr; }
