/*
 * Asks the system for paths, by realpath for a name and through a /proc link for an open
 * descriptor.
 */
#include "util/real_path.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <unistd.h>

#include <fmt/format.h>

#include "util/c_handle.h"

namespace torvane {
namespace {

void free_text(char* text) { std::free(text); }

}  // namespace

Result<std::string> real_path(const std::string& path) {
  // With a null buffer realpath allocates its result, which has to go back through free.
  const CHandle<char, free_text> resolved(::realpath(path.c_str(), nullptr));
  if (!resolved) return fail_os(errno);
  return std::string(resolved.get());
}

std::optional<std::string> fd_path(int fd) {
  std::string name(PATH_MAX, '\0');
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  // readlink adds no terminator, so the returned length sets the size; a pipe gives a name like
  // pipe:[7], without a leading slash.
  const ssize_t length = ::readlink(link.c_str(), name.data(), name.size());
  // A name as long as the buffer may have been cut.
  if (length <= 0 || static_cast<std::size_t>(length) >= name.size() || name[0] != '/') return std::nullopt;
  name.resize(static_cast<std::size_t>(length));
  return name;
}

}  // namespace torvane
