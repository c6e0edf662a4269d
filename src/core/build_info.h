// Constants fixed when the program is built.
#pragma once

namespace torvane {

extern const char* const BUILD_SHA;          // 7 lower-case hex digits of the commit
extern const char* const BUILD_DATE;         // "YYYY-MM-DDTHH:MM:SSZ", UTC
extern const bool BUILD_DEBUG;
extern const char* const BUILD_GTK_VERSION;  // major.minor.patch of the GTK the shell is built with

}  // namespace torvane
