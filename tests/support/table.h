// A table of cases for a function of one argument: each row is an input and the value the
// function must give for it. Every row is checked; a failing row names its input and the line
// of the table.
//
//   expect_table<std::string, std::string>(to_lower, {{"I", "i"}, {"\u212A", "k"}});
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <source_location>
#include <utility>

namespace torvane::testing {

template <class In, class Out, class F>
void expect_table(F&& function, std::initializer_list<std::pair<In, Out>> rows,
                  std::source_location where = std::source_location::current()) {
  for (const auto& [in, out] : rows) {
    ::testing::ScopedTrace trace(where.file_name(), static_cast<int>(where.line()), ::testing::PrintToString(in));
    EXPECT_EQ(function(in), out);
  }
}

}  // namespace torvane::testing
