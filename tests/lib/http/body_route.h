// A route that reads a body, as the body-failure tests list them, and the path a request to it
// is sent to.
#pragma once

#include <string>
#include <string_view>

namespace torvane::testing {

struct BodyRoute {
  const char* method;
  std::string_view path_template;
  bool json;  // a JSON body, else a raw one
};

// The route's path below `scope`, "{id}" filled as "n1" and "{wid}" as "w1".
inline std::string filled_path(std::string_view scope, std::string_view path_template) {
  std::string path = std::string(scope) + std::string(path_template);
  for (auto [name, value] : {std::pair{"{id}", "n1"}, std::pair{"{wid}", "w1"}}) {
    if (auto at = path.find(name); at != std::string::npos) path.replace(at, std::string_view(name).size(), value);
  }
  return path;
}

}  // namespace torvane::testing
