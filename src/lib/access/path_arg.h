// A row's path argument, read or written, checked by the gate before the body runs:
//
//   struct ReadArgs {
//     ReadPathArg path;
//     static auto fields() { return std::tuple{path_arg("path", &ReadArgs::path)}; }
//   };
//   blocking_command<ReadArgs>("read_file", checking_paths(gate, [](Core&, const ReadArgs& a) {
//     return read_checked_file(*a.path);  // a ReadablePath; a WritePathArg gives a WritablePath
//   }));
//
// The decoder reads the text into the argument; `checking_paths` passes every such argument
// through the gate on the pool the body runs on, in declared order, and only then calls the body,
// which gets the checked path and never the text. A row that declares one without
// `checking_paths` does not compile (command_row.h). A row whose check depends on its other
// arguments takes a UserPath and hands it to the gate itself.
#pragma once

#include <cassert>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/command_row.h"
#include "core/core.h"
#include "lib/access/checked_path.h"
#include "lib/access/path_grants.h"
#include "lib/access/user_path.h"
#include "util/error.h"
#include "util/json_record.h"

namespace torvane {

struct PathArgCheck;

template <AccessKind Kind>
class PathArg {
 public:
  using Checked = std::conditional_t<Kind == AccessKind::Write, WritablePath, ReadablePath>;
  static constexpr bool kNamesUserPaths = true;
  static constexpr bool kCheckedBeforeBody = true;

  PathArg() = default;
  // The path the gate passed; the row checked it before its body ran.
  const Checked& operator*() const {
    assert(checked_);
    return *checked_;
  }
  const Checked* operator->() const { return &**this; }
  // As the request named it, for messages that repeat it.
  const UserPath& given() const { return given_; }

 private:
  friend struct json::Decoder<PathArg>;
  friend struct PathArgCheck;
  UserPath given_;
  std::optional<Checked> checked_;
};

using ReadPathArg = PathArg<AccessKind::Read>;
using WritePathArg = PathArg<AccessKind::Write>;

// The arguments of a row whose one argument is "path", to read, and its like for a path as the
// request named it.
struct ReadPathArgs {
  ReadPathArg path;
  static auto fields() { return std::tuple{path_arg("path", &ReadPathArgs::path)}; }
};
struct UserPathArgs {
  UserPath path;
  static auto fields() { return std::tuple{path_arg("path", &UserPathArgs::path)}; }
};

struct PathArgCheck {
  template <AccessKind Kind>
  static Result<void> pass(PathGate& gate, Shell& shell, PathArg<Kind>& arg) {
    if constexpr (Kind == AccessKind::Write) {
      arg.checked_ = TV_TRY(gate.ensure_writable(shell, arg.given_));
    } else {
      arg.checked_ = TV_TRY(gate.ensure_readable(shell, arg.given_));
    }
    return {};
  }

  // Every PathArg of `args`, in the order of `fields()`; the first refusal ends the checks.
  template <class A>
  static Result<void> pass_all(PathGate& gate, Shell& shell, A& args) {
    Result<void> ok;
    std::apply(
        [&](const auto&... field) {
          (
              [&] {
                using Member = std::remove_cvref_t<decltype(args.*field.member)>;
                if constexpr (detail::CheckedBeforeBody<Member>) {
                  if (ok) ok = pass(gate, shell, args.*field.member);
                }
              }(),
              ...);
        },
        A::fields());
    return ok;
  }
};

namespace detail {

template <class R>
struct AsResult {
  using type = Result<R>;
};
template <class T>
struct AsResult<Result<T>> {
  using type = Result<T>;
};

}  // namespace detail

// A body whose path arguments pass the gate first: what a row with a PathArg runs.
template <class F>
class CheckingPaths {
 public:
  static constexpr bool kChecksPaths = true;

  CheckingPaths(PathGate& gate, F body) : gate_(&gate), body_(std::move(body)) {}

  template <class A>
  auto operator()(Core& core, A&& args) const {
    using Decoded = std::remove_cvref_t<A>;
    using R = decltype(body_(core, std::declval<Decoded&&>()));
    using Out = typename detail::AsResult<R>::type;
    if (auto passed = PathArgCheck::pass_all(*gate_, core.shell, args); !passed) {
      return Out(std::unexpected(std::move(passed.error())));
    }
    // Handed on as the row hands its arguments: a body that takes them by value takes them over.
    if constexpr (std::is_void_v<R>) {
      body_(core, std::move(args));
      return Out();
    } else {
      return Out(body_(core, std::move(args)));
    }
  }

 private:
  PathGate* gate_;
  F body_;
};

template <class F>
CheckingPaths<F> checking_paths(PathGate& gate, F body) {
  return CheckingPaths<F>(gate, std::move(body));
}

}  // namespace torvane

namespace torvane::json {

template <AccessKind Kind>
struct Decoder<PathArg<Kind>> {
  static Read<PathArg<Kind>> read(const Node& node) {
    PathArg<Kind> out;
    out.given_ = TV_TRY(Decoder<UserPath>::read(node));
    return out;
  }
};

}  // namespace torvane::json
