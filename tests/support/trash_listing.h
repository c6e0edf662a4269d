// What one trash folder holds, read by an independent parser (python's configparser and
// urllib's unquote) rather than trash-list, which reads the trash of every mount on the machine
// and fails when any of them (a FUSE or sshfs mount beside the suite) cannot be read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/command_output.h"
#include "support/driver.h"

namespace torvane::testing {

// One line per info file of `trash` ("DATE PATH", sorted), as trash-list prints them: a
// relative Path is taken from `top`, the folder the trash belongs to. None when the parser
// fails or an info file is malformed.
inline std::optional<std::string> list_trash(const std::filesystem::path& trash, const std::filesystem::path& top) {
  static const char* const kScript = R"(
import configparser, os, sys, urllib.parse
trash, top = sys.argv[1], sys.argv[2]
lines = []
info = os.path.join(trash, "info")
for name in os.listdir(info):
    if not name.endswith(".trashinfo"):
        continue
    parser = configparser.RawConfigParser(interpolation=None)
    parser.optionxform = str
    with open(os.path.join(info, name), encoding="utf-8") as f:
        parser.read_file(f)
    entry = parser["Trash Info"]
    path = urllib.parse.unquote(entry["Path"])
    if not path.startswith("/"):
        path = os.path.join(top, path)
    lines.append(entry["DeletionDate"].replace("T", " ") + " " + path)
print("\n".join(sorted(lines)))
)";
  return command_output("python3 -c " + shell_quote(kScript) + " " + shell_quote(trash.string()) + " " +
                        shell_quote(top.string()));
}

}  // namespace torvane::testing
