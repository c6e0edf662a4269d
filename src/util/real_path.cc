#include "util/real_path.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "util/c_handle.h"

namespace torvane {
namespace {

void free_text(char* text) { std::free(text); }

}  // namespace

Result<std::string> real_path(const std::string& path) {
  const CHandle<char, free_text> resolved(::realpath(path.c_str(), nullptr));
  if (!resolved) return fail_os(errno);
  return std::string(resolved.get());
}

}  // namespace torvane
