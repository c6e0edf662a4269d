// A command of the page is declared once, as a row of its area's table:
//
//   struct ContentArgs {
//     std::string content;
//     static auto fields() { return std::tuple{arg("content", &ContentArgs::content)}; }
//   };
//   Result<DocStats> doc_stats_body(Core& core, const ContentArgs& args);
//
//   const CommandRows& file_command_rows() {
//     static const CommandRows rows{
//         blocking_command<ContentArgs>("doc_stats", doc_stats_body),
//         command<NoArgs>("about_info", CommandMode::UiThread, about_body),
//     };
//     return rows;
//   }
//
// The arguments are decoded key by key in the order of `fields()` (a member of type
// std::optional<T> is optional, any other is required; `arg(key, member, reader)` names its
// own reader), with the texts "invalid args `{key}` for command `{name}`: …". An argument that
// names the user's files or folders is declared with `path_arg` in place of `arg`, and its member
// is one of the path gate's types (lib/access/path_arg.h): never a text; a text shaped like a
// path that only keys a record, and is never opened, is declared with `key_arg`. The reply
// follows the body's return type (plain or inside a Result): void → null, std::string → a
// JSON string, RawBytes → the raw-bytes reply, JsonText → as written, json::Value → written,
// bool and integers → JSON, std::optional<T> → null or T, Reply → as it is, and any other
// record through `reply_json(const T&) -> std::string`, found by argument-dependent lookup.
#pragma once

#include <concepts>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/args.h"
#include "core/core.h"
#include "core/invocation.h"
#include "core/runtime.h"
#include "util/error.h"
#include "util/json_write.h"

namespace torvane {

enum class CommandMode {
  Inline,    // answered inside the dispatcher
  UiThread,  // its own handler, on the UI thread, before the dispatcher returns
  Task,      // started on the run time; the dispatcher returns at once
};

// Decodes its arguments from `Args` and gives the reply; an error's message is the failure text.
using CommandBody = std::function<Result<Reply>(Core&, Args&)>;
// The body with its arguments decoded, to run where the mode says.
using BoundBody = std::function<Result<Reply>(Core&)>;
// Decodes the arguments alone, on any thread, and binds them to the body.
using CommandDecoder = std::function<Result<BoundBody>(Args&)>;

// The pool a task's body runs on: the tasks', or the blocking pool for work that may wait long
// (files, processes), whose body then runs there itself rather than parking a task thread too.
enum class TaskPool { Tasks, Blocking };

namespace testing {
struct RowsForTests;
}
template <class A, class F>
struct RowFactory;

// A row is made only by `command` and `blocking_command`, which decode its declared arguments and
// refuse at compile time a body that skips the gate's check of a path among them.
class CommandRow {
 public:
  // How it stands to other commands of one caller that sends them in order (the driver):
  //   Ordered   runs after the command before it has answered;
  //   PeerPaced its answer may wait for a signal of the caller (a terminal write waits for the
  //             output to be acknowledged), so the signals sent after it run while it waits;
  //   Signal    it only tells a waiting part to go on or stop (an acknowledgement, a kill, a
  //             cancel), answers at once, and may run while a peer-paced command waits.
  enum class Pacing { Ordered, PeerPaced, Signal };

  std::string_view name() const { return name_; }
  CommandMode mode() const { return mode_; }
  const CommandBody& body() const { return body_; }
  const CommandDecoder& decoder() const { return decode_; }
  TaskPool pool() const { return pool_; }
  bool secret() const { return secret_; }
  Pacing pacing() const { return pacing_; }
  // The keys of the arguments declared with `path_arg`, and with `key_arg`, in declared order.
  const std::vector<std::string_view>& path_args() const { return path_args_; }
  const std::vector<std::string_view>& key_args() const { return key_args_; }

  // The row, marked as one whose data is secret: `holding_secrets(command<A>(...))`. Its request
  // or its reply carries a secret (a password, a token): the dispatcher marks the reply secret
  // and wipes the request's texts once the body has read them.
  friend CommandRow holding_secrets(CommandRow row) {
    row.secret_ = true;
    return row;
  }
  // The row, marked as one whose answer may wait for the caller's signals, or as such a signal.
  friend CommandRow peer_paced(CommandRow row) {
    row.pacing_ = Pacing::PeerPaced;
    return row;
  }
  friend CommandRow signalling(CommandRow row) {
    row.pacing_ = Pacing::Signal;
    return row;
  }

 private:
  template <class A, class F>
  friend struct RowFactory;
  friend class Dispatcher;
  friend struct testing::RowsForTests;

  CommandRow(std::string_view name, CommandMode mode, CommandBody body, CommandDecoder decode, TaskPool pool,
             std::vector<std::string_view> path_args, std::vector<std::string_view> key_args)
      : name_(name),
        mode_(mode),
        body_(std::move(body)),
        decode_(std::move(decode)),
        pool_(pool),
        path_args_(std::move(path_args)),
        key_args_(std::move(key_args)) {}

  std::string_view name_;
  CommandMode mode_;
  CommandBody body_;
  CommandDecoder decode_;  // none: `body_` decodes as it runs
  TaskPool pool_;          // for a Task
  bool secret_ = false;
  Pacing pacing_ = Pacing::Ordered;
  std::vector<std::string_view> path_args_;
  std::vector<std::string_view> key_args_;
};
using CommandRows = std::vector<CommandRow>;

// JSON a record writer already wrote; replied as it stands.
struct JsonText {
  std::string text;
};

// A written record that may be absent (null).
inline std::optional<JsonText> as_json_text(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  return JsonText{std::move(*text)};
}

// ---- arguments

// What an argument stands for: a plain value, a path of the user's (`path_arg`), or a text shaped
// like a path that only keys a record and is never opened (`key_arg`).
enum class ArgRole { Plain, UserPath, Key };

template <class A, class T>
struct ArgField {
  std::string_view key;
  T A::*member;
  ArgRole role = ArgRole::Plain;
};
template <class A, class T, class F>
struct ArgFieldWith {
  std::string_view key;
  T A::*member;
  F reader;  // const json::Node& -> json::Read<U>, U assignable to T (or to T's value)
  ArgRole role = ArgRole::Plain;
};

template <class A, class T>
ArgField<A, T> arg(std::string_view key, T A::*member) {
  return {key, member};
}
template <class A, class T, class F>
ArgFieldWith<A, T, F> arg(std::string_view key, T A::*member, F reader) {
  return {key, member, std::move(reader)};
}

namespace detail {

// A type that names the user's paths says so (`static constexpr bool kNamesUserPaths = true`:
// the gate's argument types and the records that hold them), and so does a list or an optional
// one of those.
template <class T>
struct NamesUserPathsTrait : std::bool_constant<requires { requires T::kNamesUserPaths; }> {};
template <class T>
struct NamesUserPathsTrait<std::optional<T>> : NamesUserPathsTrait<T> {};
template <class T>
struct NamesUserPathsTrait<std::vector<T>> : NamesUserPathsTrait<T> {};
template <class T>
concept NamesUserPaths = NamesUserPathsTrait<T>::value;

// A member the gate checks before the body runs (`kCheckedBeforeBody`), and a body that runs
// those checks first (`kChecksPaths`).
template <class T>
concept CheckedBeforeBody = requires { requires T::kCheckedBeforeBody; };
template <class F>
concept ChecksPaths = requires { requires std::remove_cvref_t<F>::kChecksPaths; };

}  // namespace detail

// An argument that names the user's files or folders: a path, or a record or list that holds
// paths, in a type of the path gate (never a text), so the body reaches what it names only
// through the gate. The test of every row races each such command against a link swapped into
// its path.
template <class A, class T>
requires detail::NamesUserPaths<T>
ArgField<A, T> path_arg(std::string_view key, T A::*member) {
  return {key, member, ArgRole::UserPath};
}
template <class A, class T, class F>
requires detail::NamesUserPaths<T>
ArgFieldWith<A, T, F> path_arg(std::string_view key, T A::*member, F reader) {
  return {key, member, std::move(reader), ArgRole::UserPath};
}

// A text shaped like a path of the user's that the command only keys a record by (the notes of a
// file, a grant to forget) and never opens, so it needs no check of the gate. The test of every
// row runs each such command against a link swapped into its path and checks that nothing there
// is opened.
template <class A>
ArgField<A, std::string> key_arg(std::string_view key, std::string A::*member) {
  return {key, member, ArgRole::Key};
}

// An argument that may be left out (or null): the member then keeps its default.
template <class A, class T, class F>
struct ArgFieldOr {
  std::string_view key;
  T A::*member;
  F reader;  // const json::Node& -> json::Read<U>, U assignable to T
};
template <class A, class T, class F>
ArgFieldOr<A, T, F> arg_or_default(std::string_view key, T A::*member, F reader) {
  return {key, member, std::move(reader)};
}

struct NoArgs {
  static std::tuple<> fields() { return {}; }
};

// The struct shared by every command whose one argument is "id".
struct IdArgs {
  std::string id;
  static auto fields() { return std::tuple{arg("id", &IdArgs::id)}; }
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using value_type = T;
};

// `Out` is the argument struct or one derived from the struct that holds the member.
template <class T>
concept TakenWhole = std::is_same_v<T, std::string> || std::is_same_v<T, json::Value> ||
                     std::is_same_v<T, std::vector<json::Value>> || std::is_same_v<T, json::ValueList>;

template <class Out, class A, class T>
Result<void> read_arg(Args& args, Out& out, const ArgField<A, T>& field) {
  // Strings and generic values are moved out of the body when they need no reading.
  if constexpr (TakenWhole<T>) {
    if (auto taken = args.take<T>(field.key)) {
      out.*field.member = std::move(*taken);
      return {};
    }
  } else if constexpr (IsOptional<T>::value && TakenWhole<typename IsOptional<T>::value_type>) {
    if (auto taken = args.take<typename IsOptional<T>::value_type>(field.key)) {
      out.*field.member = std::move(*taken);
      return {};
    }
  }
  if constexpr (IsOptional<T>::value) {
    out.*field.member = TV_TRY(args.get_optional<typename IsOptional<T>::value_type>(field.key));
  } else {
    out.*field.member = TV_TRY(args.get<T>(field.key));
  }
  return {};
}

template <class Out, class A, class T, class F>
Result<void> read_arg(Args& args, Out& out, const ArgFieldWith<A, T, F>& field) {
  if constexpr (IsOptional<T>::value) {
    out.*field.member = TV_TRY(args.optional(field.key, field.reader));
  } else {
    out.*field.member = TV_TRY(args.required(field.key, field.reader));
  }
  return {};
}

template <class Out, class A, class T, class F>
Result<void> read_arg(Args& args, Out& out, const ArgFieldOr<A, T, F>& field) {
  if (auto value = TV_TRY(args.optional(field.key, field.reader))) out.*field.member = std::move(*value);
  return {};
}

template <class F>
concept HasRole = requires(const F& field) { field.role; };

template <class F>
struct FieldMember;
template <class A, class T>
struct FieldMember<ArgField<A, T>> {
  using type = T;
};
template <class A, class T, class F>
struct FieldMember<ArgFieldWith<A, T, F>> {
  using type = T;
};
template <class A, class T, class F>
struct FieldMember<ArgFieldOr<A, T, F>> {
  using type = T;
};

template <class Fields>
struct AnyCheckedBeforeBody;
template <class... Fs>
struct AnyCheckedBeforeBody<std::tuple<Fs...>>
    : std::bool_constant<(CheckedBeforeBody<typename FieldMember<Fs>::type> || ...)> {};

// A row whose arguments the gate checks runs its body through those checks.
template <class A, class F>
constexpr bool body_checks_its_paths() {
  return !AnyCheckedBeforeBody<decltype(A::fields())>::value || ChecksPaths<F>;
}

}  // namespace detail

// The keys of `A`'s arguments in `role`, in declared order.
template <class A>
std::vector<std::string_view> arg_keys(ArgRole role) {
  std::vector<std::string_view> keys;
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              if constexpr (detail::HasRole<std::remove_cvref_t<decltype(field)>>) {
                if (field.role == role) keys.push_back(field.key);
              }
            }(),
            ...);
      },
      A::fields());
  return keys;
}

template <class A>
Result<A> decode_args(Args& args) {
  A out{};
  Result<void> ok;
  std::apply(
      [&](const auto&... field) {
        ((ok = ok ? detail::read_arg(args, out, field) : std::move(ok)), ...);
      },
      A::fields());
  TV_TRY(std::move(ok));
  return out;
}

// ---- replies

template <class T>
Reply to_reply(T&& value);

namespace detail {

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

template <class T>
Reply reply_of(T&& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, Reply>) {
    return std::forward<T>(value);
  } else if constexpr (std::is_same_v<V, std::string>) {
    std::string out;
    out.reserve(value.size() + 2);
    json::append_json_string(out, value);
    return Reply::json_text(std::move(out));
  } else if constexpr (std::is_same_v<V, RawBytes>) {
    return Reply::bytes(std::move(value.bytes));
  } else if constexpr (std::is_same_v<V, JsonText>) {
    return Reply::json_text(std::move(value.text));
  } else if constexpr (std::is_same_v<V, json::Value> || std::is_same_v<V, json::OrderedValue>) {
    return Reply::json(value);
  } else if constexpr (std::is_same_v<V, bool> || std::is_integral_v<V>) {
    return Reply::json(json::Value(value));
  } else if constexpr (IsOptional<V>::value) {
    if (!value) return Reply::null();
    return reply_of(std::move(*value));
  } else {
    return Reply::json_text(reply_json(value));
  }
}

// Calls a body with the context and the decoded arguments, or with the context alone.
template <class A, class F>
decltype(auto) call_body(F& body, Core& core, A& args) {
  if constexpr (std::is_invocable_v<F&, Core&, A&&>) {
    return body(core, std::move(args));
  } else {
    static_assert(std::is_same_v<A, NoArgs>, "a body takes (Core&, Args) or, without arguments, (Core&)");
    return body(core);
  }
}

// Any body result as Result<Reply>.
template <class R>
Result<Reply> reply_result(R&& result) {
  using V = std::remove_cvref_t<R>;
  if constexpr (IsResult<V>::value) {
    if constexpr (std::is_void_v<typename V::value_type>) {
      TV_TRY(std::move(result));
      return Reply::null();
    } else {
      return reply_of(TV_TRY(std::move(result)));
    }
  } else {
    return reply_of(std::forward<R>(result));
  }
}

// Calls a body with decoded arguments and forms its reply.
template <class A, class F>
Result<Reply> call_and_reply(F& body, Core& core, A& decoded) {
  using R = decltype(call_body<A>(body, core, decoded));
  if constexpr (std::is_void_v<R>) {
    call_body<A>(body, core, decoded);
    return Reply::null();
  } else {
    return reply_result(call_body<A>(body, core, decoded));
  }
}

}  // namespace detail

template <class T>
Reply to_reply(T&& value) {
  return detail::reply_of(std::forward<T>(value));
}

// The two ways a row is made: its body bound to the arguments `A` declares, which it decodes, and
// checked to run its paths through the gate when `A` holds a path to read or write.
template <class A, class F>
struct RowFactory {
  static_assert(detail::body_checks_its_paths<A, F>(),
                "a row whose arguments include a path to read or write runs its body through checking_paths");

  static CommandRow command(std::string_view name, CommandMode mode, F body) {
    return CommandRow(name, mode,
                      [body](Core& core, Args& args) mutable -> Result<Reply> {
                        A decoded = TV_TRY(decode_args<A>(args));
                        return detail::call_and_reply<A>(body, core, decoded);
                      },
                      [body](Args& args) -> Result<BoundBody> {
                        auto decoded = std::make_shared<A>(TV_TRY(decode_args<A>(args)));
                        return BoundBody([body, decoded](Core& core) mutable -> Result<Reply> {
                          return detail::call_and_reply<A>(body, core, *decoded);
                        });
                      },
                      TaskPool::Tasks, arg_keys<A>(ArgRole::UserPath), arg_keys<A>(ArgRole::Key));
  }

  static CommandRow blocking(std::string_view name, F body) {
    return CommandRow(name, CommandMode::Task,
                      [body = std::move(body)](Core& core, Args& args) -> Result<Reply> {
                        A decoded = TV_TRY(decode_args<A>(args));
                        return detail::call_and_reply<A>(body, core, decoded);
                      },
                      {}, TaskPool::Blocking, arg_keys<A>(ArgRole::UserPath), arg_keys<A>(ArgRole::Key));
  }
};

// A row whose body runs where its mode says. Its arguments may be decoded apart from the run,
// off the UI thread.
// A row whose arguments include a path to read or write runs its body through
// `checking_paths(gate, body)` (lib/access/path_arg.h); no other body is accepted.
template <class A = NoArgs, class F>
requires(detail::body_checks_its_paths<A, F>())
CommandRow command(std::string_view name, CommandMode mode, F body) {
  return RowFactory<A, F>::command(name, mode, std::move(body));
}

// A task whose body runs on the blocking pool (file and process work that may wait long).
template <class A = NoArgs, class F>
requires(detail::body_checks_its_paths<A, F>())
CommandRow blocking_command(std::string_view name, F body) {
  return RowFactory<A, F>::blocking(name, std::move(body));
}

}  // namespace torvane
