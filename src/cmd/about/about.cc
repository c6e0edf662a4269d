/*
 * Builds the facts the About view shows and the commands that deliver them. One command gathers
 * build constants, the machine type, the webview version and the shortened data folder into an
 * ordered JSON object; the other starts the system's browser opener as a detached process. Both
 * are registered for the UI thread.
 */
#include "cmd/about/about.h"

#include <sys/utsname.h>

#include "core/build_info.h"
#include "platform/shell/shell.h"
#include "platform/spawn/detached.h"
#include "util/unicode.h"

namespace torvane {

// With home /home/ann, the path /home/ann/data becomes ~/data and /home/ann alone becomes ~. A
// home that is null, empty or not valid UTF-8 leaves the path as it came.
std::string shorten_home(std::string_view path, const char* home) {
  if (home == nullptr || !is_valid_utf8(home)) return std::string(path);
  std::string_view prefix = home;
  if (prefix.empty() || !path.starts_with(prefix)) return std::string(path);
  std::string_view rest = path.substr(prefix.size());
  // A plain text prefix would turn /home/anna under HOME=/home/ann into "~a".
  if (!rest.empty() && rest.front() != '/' && prefix.back() != '/') return std::string(path);
  return "~" + std::string(rest);
}

json::OrderedValue about_info_json(const char* webview_version, bool existing_install, const DataFolder& data,
                                   const HomeFolder& home) {
  utsname machine{};
  std::string arch = ::uname(&machine) == 0 ? machine.machine : "x86_64";
  json::OrderedValue info;
  info["name"] = kProductName;
  info["version"] = kProductVersion;
  info["build_sha"] = kBuildSha;
  info["build_date"] = kBuildDate;
  info["debug"] = kBuildDebug;
  info["os"] = "linux";
  info["os_name"] = "Linux";
  info["arch"] = arch;
  info["webview"] = webview_version ? webview_version : "";
  info["gtk"] = kBuildGtkVersion;
  // Kept in a named local so the text behind c_str() lives until shorten_home has returned.
  const auto home_path = home.path();
  info["data_dir"] = shorten_home(to_utf8_lossy(data.path().native()), home_path ? home_path->c_str() : nullptr);
  info["url"] = kProductUrl;
  info["existing_install"] = existing_install;
  return info;
}

// The rows copy both folders but hold `reapers` by reference, so it must outlive them.
CommandRows about_commands_rows(bool existing_install, const DataFolder& data, const HomeFolder& home, Reapers& reapers) {
  return {
      command("about_info", CommandMode::UiThread,
              [existing_install, data, home](Core& core) {
                std::string webview = core.launcher ? core.launcher->webview_version() : "";
                return about_info_json(webview.c_str(), existing_install, data, home);
              }),
      command("open_product_page", CommandMode::UiThread, [&reapers](Core&) -> Result<void> {
        if (auto started = spawn_detached(reapers, "xdg-open", {kProductUrl}); !started) {
          return fail("Couldn't open the browser: " + started.error().message);
        }
        return {};
      }),
  };
}

}  // namespace torvane
