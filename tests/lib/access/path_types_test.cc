// What the types of the path gate let a command body do, decided at compile time: a body never
// gets the text of a path argument, the entries and handles the openers take are made only by
// the gate, and a path checked for reading never goes where a write check is needed. Each
// assertion names a form that must not compile.
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

#include "cmd/files/text_files.h"
#include "core/command_row.h"
#include "core/data_folder.h"
#include "core/open_folder.h"
#include "lib/access/folder_handle.h"
#include "lib/access/path_arg.h"
#include "lib/access/path_grants.h"
#include "lib/access/user_path.h"
#include "util/unique_fd.h"

namespace torvane::testing {
namespace {

namespace fs = std::filesystem;

// ---- a body never gets the text of a path argument

template <typename P>
concept GivesItsText =
    std::is_convertible_v<const P&, std::string_view> || std::is_constructible_v<std::string, const P&> ||
    std::is_constructible_v<fs::path, const P&> || requires(const P& p) { p.text(); } ||
    requires(const P& p) { p.path(); } || requires(const P& p) { p.native(); } ||
    requires(const P& p) { p.string(); } || requires(const P& p) { p.c_str(); } || requires(const P& p) { p.text_; };

static_assert(!GivesItsText<UserPath>);
static_assert(!GivesItsText<ReadPathArg> && !GivesItsText<WritePathArg>);
static_assert(!GivesItsText<ReadablePath> && !GivesItsText<WritablePath>);

// Nor can it make one from a text of its own: only the row's decoder reads one from the request.
static_assert(!std::is_constructible_v<UserPath, std::string> && !std::is_constructible_v<UserPath, const char*>);
static_assert(!std::is_constructible_v<ReadPathArg, std::string> && !std::is_constructible_v<ReadPathArg, UserPath>);
static_assert(!std::is_constructible_v<ReadPathArg, ReadablePath>);

// What the body gets from a path argument is the checked path, in the kind the row declared.
static_assert(std::is_same_v<decltype(*std::declval<const ReadPathArg&>()), const ReadablePath&>);
static_assert(std::is_same_v<decltype(*std::declval<const WritePathArg&>()), const WritablePath&>);

// A row declares no path argument as a text, and a row with a path to read or write runs its body
// only through the gate's checks.
struct TextPathArgs {
  std::string path;
};
template <typename A>
concept DeclaresAPathArg = requires { path_arg("path", &A::path); };
static_assert(!DeclaresAPathArg<TextPathArgs>);
static_assert(DeclaresAPathArg<ReadPathArgs> && DeclaresAPathArg<UserPathArgs>);

using ReadBody = Result<std::string> (*)(Core&, const ReadPathArgs&);
using UserPathBody = Result<std::string> (*)(Core&, const UserPathArgs&);
template <typename A, typename F>
concept MakesARow = requires(F body) { blocking_command<A>("name", body); };
template <typename A, typename F>
concept MakesATask = requires(F body) { command<A>("name", CommandMode::Task, body); };
static_assert(!MakesARow<ReadPathArgs, ReadBody> && !MakesATask<ReadPathArgs, ReadBody>);
static_assert(MakesARow<ReadPathArgs, CheckingPaths<ReadBody>> && MakesATask<ReadPathArgs, CheckingPaths<ReadBody>>);
// A path whose check depends on the other arguments is the body's to hand to the gate.
static_assert(MakesARow<UserPathArgs, UserPathBody>);

// A row comes from those two factories alone: no row is put together from a bare body that
// decodes its own arguments, which no check could see.
static_assert(!std::is_constructible_v<CommandRow, std::string_view, CommandMode, CommandBody>);
template <typename T>
concept RowBuiltByHand = requires { T{std::string_view(), CommandMode::Task, CommandBody()}; };
static_assert(!RowBuiltByHand<CommandRow>);

// A path-shaped key that is never opened is a text; a type of the gate there would skip its check.
template <typename A>
concept DeclaresAKey = requires { key_arg("path", &A::path); };
static_assert(DeclaresAKey<TextPathArgs> && !DeclaresAKey<ReadPathArgs> && !DeclaresAKey<UserPathArgs>);

// ---- entries and handles come from the gate and its openers alone

static_assert(!std::is_default_constructible_v<WritableEntry> && !std::is_default_constructible_v<ReadEntry>);
static_assert(!std::is_constructible_v<WritableEntry, UniqueFd, std::string, fs::path>);
static_assert(!std::is_constructible_v<ReadEntry, UniqueFd, std::string, fs::path>);
static_assert(!std::is_constructible_v<WritableEntry, WalkedEntry> && !std::is_constructible_v<ReadEntry, WalkedEntry>);
static_assert(!std::is_default_constructible_v<FolderHandle>);
static_assert(!std::is_constructible_v<FolderHandle, UniqueFd, fs::path>);
static_assert(!std::is_constructible_v<WritableEntryPath, WritablePath, std::string>);
static_assert(!std::is_constructible_v<ReadablePath, fs::path> && !std::is_constructible_v<WritablePath, fs::path>);

template <typename T>
concept BuiltByHand = requires { T{UniqueFd(), std::string(), fs::path()}; };
static_assert(!BuiltByHand<WritableEntry> && !BuiltByHand<ReadEntry>);
template <typename T>
concept HandleBuiltByHand = requires { T{UniqueFd(), fs::path()}; };
static_assert(!HandleBuiltByHand<FolderHandle>);

// Nor is one changed once made: what it holds is read through its accessors alone, and neither
// kind converts to the parts both share.
template <typename E>
concept ChangedInPlace = requires(E& entry) { entry.parent; } || requires(E& entry) { entry.name = std::string(); } ||
                         requires(E& entry) { entry.path = fs::path(); } || requires(E& entry) { entry.name() = std::string(); } ||
                         requires(E& entry) { entry.path() = fs::path(); };
static_assert(!ChangedInPlace<WritableEntry> && !ChangedInPlace<ReadEntry>);
static_assert(!std::is_convertible_v<const ReadEntry&, const detail::OpenEntry&> &&
              !std::is_convertible_v<const WritableEntry&, const detail::OpenEntry&>);

// An entry passed for writing changes through its folder, the same kind of open folder the data
// folder is; an entry passed for reading hands out no folder to change.
template <typename E>
concept HandsOutItsFolder = requires(const E& entry) { entry.folder(); };
static_assert(std::is_same_v<decltype(std::declval<const WritableEntry&>().folder()), const OpenFolder&>);
static_assert(std::is_same_v<decltype(std::declval<const DataFolder&>().opened(true)), Result<OpenFolder>>);
static_assert(!HandsOutItsFolder<ReadEntry>);

// A walk's place becomes an entry only through the gate's walk check, each in its kind.
static_assert(std::is_same_v<decltype(std::declval<PathGate&>().ensure_walked_writable(std::declval<Shell&>(),
                                                                                         std::declval<WalkedEntry>())),
                             Result<WritableEntry>>);
static_assert(std::is_same_v<decltype(std::declval<PathGate&>().ensure_walked_readable(std::declval<Shell&>(),
                                                                                         std::declval<WalkedEntry>())),
                             Result<ReadEntry>>);

// ---- a path checked for reading never goes where a write check is needed

static_assert(!std::is_convertible_v<const ReadablePath&, const WritablePath&>);
static_assert(!std::is_constructible_v<WritablePath, const ReadablePath&>);
static_assert(!std::is_convertible_v<const ReadEntry&, const WritableEntry&> && !std::is_constructible_v<WritableEntry, ReadEntry>);
static_assert(!std::is_convertible_v<const ReadPathArg&, const WritePathArg&>);

template <typename P>
concept IsWrittenTo = requires(OwnWrites& writes, const P& path) { torvane::write_file(writes, path, std::string_view{}); };
static_assert(!IsWrittenTo<ReadablePath> && IsWrittenTo<WritablePath>);

template <typename P>
concept HoldsAnEntryToChange = requires(PathGate& gate, Shell& shell, const P& folder) {
  { gate.ensure_writable_entry(shell, folder, std::string_view{}) } -> std::same_as<Result<WritableEntryPath>>;
};
static_assert(!HoldsAnEntryToChange<ReadablePath> && HoldsAnEntryToChange<WritablePath>);

template <typename E>
concept OpensForAChange = requires(const E& entry) {
  { open_checked_entry(entry) } -> std::same_as<Result<WritableEntry>>;
};
static_assert(OpensForAChange<WritableEntryPath> && OpensForAChange<WritablePath> && !OpensForAChange<ReadablePath>);

}  // namespace
}  // namespace torvane::testing
