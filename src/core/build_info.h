// Constants fixed when the program is built.
#pragma once

namespace torvane {

extern const char* const kProductVersion;    // project(VERSION) in CMakeLists.txt: what About and agents show
extern const char* const kBuildSha;          // 7 lower-case hex digits of the commit
extern const char* const kBuildDate;         // "YYYY-MM-DDTHH:MM:SSZ", UTC
extern const bool kBuildDebug;
extern const char* const kBuildGtkVersion;  // major.minor.patch of the GTK the shell is built with

}  // namespace torvane
