// What the About view shows, and opening the product page in the browser.
#pragma once

#include <string>
#include <string_view>

#include "core/command_row.h"
#include "core/data_folder.h"
#include "core/home_folder.h"
#include "platform/spawn/reaper.h"

namespace torvane {

inline constexpr const char* kProductName = "Torvane";
inline constexpr const char* kProductUrl = "https://torvane.app/";

// The data folder as shown: "~" in place of the home when the home is the whole text or ends
// where a path component ends.
std::string shorten_home(std::string_view path, const char* home);

json::OrderedValue about_info_json(const char* webview_version, bool existing_install, const DataFolder& data,
                                   const HomeFolder& home);

// The browser opener is reaped by one of `reapers`.
CommandRows about_commands_rows(bool existing_install, const DataFolder& data, const HomeFolder& home, Reapers& reapers);

}  // namespace torvane
