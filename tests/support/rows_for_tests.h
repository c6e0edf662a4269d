// Rows no area may write, for the tests of the dispatcher itself: a body that reads its own
// arguments (the dispatcher's path for a row with no decoder), and a row with its body or its
// decoder wrapped to watch when they run.
#pragma once

#include <string_view>
#include <utility>

#include "core/command_row.h"

namespace torvane::testing {

struct RowsForTests {
  static CommandRow reading_itself(std::string_view name, CommandMode mode, CommandBody body,
                                   TaskPool pool = TaskPool::Tasks) {
    return CommandRow(name, mode, std::move(body), {}, pool, {}, {});
  }
  static CommandBody& body(CommandRow& row) { return row.body_; }
  static CommandDecoder& decoder(CommandRow& row) { return row.decode_; }
};

inline CommandRow reading_itself(std::string_view name, CommandMode mode, CommandBody body,
                                 TaskPool pool = TaskPool::Tasks) {
  return RowsForTests::reading_itself(name, mode, std::move(body), pool);
}

}  // namespace torvane::testing
