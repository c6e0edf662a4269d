#include <chrono>
#include <ctime>
// system_clock named in a comment is no read.
auto a() { return std::chrono::system_clock::now(); }
auto b() { return std::time(nullptr); }
auto c() { return time(0); }
auto d() { return std::chrono::steady_clock::now(); }
