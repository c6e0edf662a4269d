/*
 * Makes and deletes a child's private scratch folder, and lists in a command the inherited
 * variables to withhold, leaving our own environment unchanged.
 */
#include "platform/spawn/process_command.h"

#include <fcntl.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include "platform/spawn/child_environment.h"
#include "util/entry_at.h"

extern char** environ;

namespace torvane {

Result<std::shared_ptr<const OwnedFolder>> OwnedFolder::create(const std::string& prefix) {
  std::string path = prefix + "XXXXXX";
  // Overwrites the six X's in place, so path holds the real folder name only after this succeeds.
  if (::mkdtemp(path.data()) == nullptr) return fail_os(errno);
  return std::make_shared<const OwnedFolder>(std::move(path));
}

OwnedFolder::~OwnedFolder() {
  (void)remove_tree_at(AT_FDCWD, path_.c_str());  // a run's scratch: what a child holds open stays
}

ProcessCommand strip_child_env(ProcessCommand command) {
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view variable = *entry;
    // Cuts at the first '=': "A=b=c" gives "A", and an entry without one is taken whole.
    std::string_view name = variable.substr(0, variable.find('='));
    if (is_private_variable(name)) command.env_remove.emplace_back(name);
  }
  return command;
}

}  // namespace torvane
