#include "app/startup.h"

#include <algorithm>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "cmd/about/about.h"
#include "cmd/clipboard/clipboard_commands.h"
#include "cmd/trust/strip_outputs.h"
#include "cmd/identity/identity_commands.h"
#include "cmd/trust/trust_commands.h"
#include "cmd/categories/categories_commands.h"
#include "cmd/file_notes/file_notes_commands.h"
#include "cmd/assets/assets.h"
#include "cmd/files/file_commands.h"
#include "cmd/files/xmd_commands.h"
#include "cmd/folder/folder_access_commands.h"
#include "cmd/folder/folder_commands.h"
#include "cmd/find/find_commands.h"
#include "cmd/etapi/etapi_commands.h"
#include "cmd/etapi/server/server.h"
#include "cmd/exec/exec_commands.h"
#include "lib/run/run_process.h"
#include "cmd/notes/notes_commands.h"
#include "cmd/settings/settings_commands.h"
#include "cmd/ssh/ssh_commands.h"
#include "cmd/pty/pty_commands.h"
#include "cmd/pdf/pdf_commands.h"
#include "cmd/ssh/ssh_profile.h"
#include "cmd/ssh/ssh_profile_commands.h"
#include "cmd/watch/file_watch.h"
#include "core/app_paths.h"
#include "platform/memory/freed_memory.h"
#include "platform/pty/pty.h"
#include "platform/spawn/child_process.h"
#include "platform/spawn/reaper.h"
#include "util/entry_at.h"
#include "core/data_files.h"
#include "core/private_folder.h"
#include "core/app_flags.h"
#include "platform/instance/single_instance.h"
#include "cmd/settings/settings_file.h"
#include "app/window_life.h"
#include "util/thread_owner.h"
#include "util/unicode.h"

namespace torvane {

Result<bool> folder_has_items(const DataFolder& folder) {
  const std::vector<std::string> names = TV_TRY(folder.list());
  return std::any_of(names.begin(), names.end(), [](const std::string& name) { return name != SingleInstance::kLockFileName; });
}

namespace {

// Why the runtime folder named `value` is not to be used; none when it is this user's and no
// one else may write it.
std::optional<std::string> runtime_folder_refusal(std::string_view value) {
  if (value.empty()) return "it is empty";
  if (value.front() != '/') return fmt::format("{} is not an absolute path", value);
  auto judged = judge_folder(std::filesystem::path(value));
  if (!judged) return fmt::format("{} cannot be opened: {}", value, judged.error().message);
  switch (judged->standing) {
    case FolderStanding::Private:
    case FolderStanding::ReadableByOthers:
      return std::nullopt;
    case FolderStanding::OtherUsers:
      return fmt::format("{} belongs to another user (uid {})", value, judged->owner);
    case FolderStanding::WritableByOthers:
      return fmt::format("{} may be written by other users (mode {:04o})", value, judged->bits);
  }
  return std::nullopt;
}

void report_to_stderr(const std::string& line) { std::fprintf(stderr, "torvane: %s\n", line.c_str()); }

}  // namespace

void take_file_size_limit_as_error() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, nullptr);
}

void leave_out_foreign_runtime_folder() {
  const char* value = std::getenv("XDG_RUNTIME_DIR");
  if (value == nullptr) return;
  const auto refusal = runtime_folder_refusal(value);
  if (!refusal) return;
  std::fprintf(stderr, "torvane: XDG_RUNTIME_DIR is left out: %s\n", refusal->c_str());
  // No thread runs yet, so nothing reads the environment while it changes.
  ::unsetenv("XDG_RUNTIME_DIR");
}

Result<DataFolder> prepare_data_folder(const std::filesystem::path& dir) {
  // Nothing is made or read in a folder that someone else owns or may write.
  TV_TRY_MAP(ensure_private_data_folder(dir, report_to_stderr), add_context("torvane"));
  DataFolder folder =
      TV_TRY_MAP(DataFolder::open(dir), add_context("torvane: the data folder " + dir.string() + " cannot be made"));
  // The folder opened is the one judged: a folder put in its place since is refused as well.
  struct stat status {};
  if (::fstat(TV_TRY(folder.descriptor(false)), &status) != 0 || status.st_uid != ::geteuid() ||
      (status.st_mode & 022) != 0) {
    return fail("torvane: the data folder " + dir.string() + " changed while it was checked");
  }
  return folder;
}

Result<DataFolder> prepare_data_folder(const HomeFolder& home) { return prepare_data_folder(app_data_dir(home)); }

std::string data_folder_held_text(const std::filesystem::path& dir) {
  return "another Torvane program is using the data folder " + dir.string() + "; stop it or point APPDATA elsewhere";
}

bool token_needed(const Settings& settings, bool token_keyring_failed) {
  return settings.etapi_enabled && trim(settings.etapi_token.text()).empty() && !token_keyring_failed;
}

bool exit_should_be_prevented(bool agent_interface_runs, bool quitting, std::optional<int> code) {
  return agent_interface_runs && !quitting && code != INT_MAX;
}

void on_final_exit(App& app) {
  // A terminal write still waiting for its peer (a stopped reader, a remote that never reads)
  // ends now, as a kill would end it, rather than hold the command tasks' drain.
  end_terminal_writes(app.pty);
  app.window.watchdogs.stop();
  cancel_all_runs(app.exec);
  // The cancels start each run's own ending; this ends every tree still kept, collected runs
  // and runs whose task has not reached its end yet included, and the terminals, all within
  // one grace, so that nothing we started outlives us.
  constexpr auto total = kRunTermGrace + std::chrono::milliseconds(1000);
  // The terminals end beside the trees; their thread holds their record, which outlives it.
  ThreadOwner terminals("terminal end", total + kThreadStopBound);
  auto end_terminals = [sessions = app.pty.terminals, total](std::stop_token) { sessions->end_all(kRunTermGrace, total); };
  if (!terminals.start(end_terminals)) end_terminals({});
  app.children.end_all_trees(kRunTermGrace, total);
  terminals.stop();
  // The servers cut their requests off within the owner's bound; one left past it emits nothing.
  app.etapi.server_threads.stop();
  app.etapi.events->close();
  app.children.reapers().stop();
}

int end_app(std::unique_ptr<App> app, int code) {
  if (app->runtime.stop() > 0) {
    std::fputs("torvane: ending now: a command task outlived the exit's bound\n", stderr);
    std::fflush(nullptr);
    std::_Exit(code);
  }
  app.reset();
  return code;
}

// The areas, one line each; their rows are installed in this order. An area that keeps state
// is handed its own part of the application's state.
using AreaRows = CommandRows (*)(App&);
template <CommandRows (*rows)()>
CommandRows stateless(App&) {
  return rows();
}
constexpr AreaRows kAreas[] = {
    [](App& a) { return settings_commands_rows(a.settings, *a.keyring); },
    [](App& a) { return ssh_profile_commands_rows(a.ssh.profiles); },
    stateless<strip_outputs_command_rows>,
    [](App& a) { return about_commands_rows(a.existing_install, a.data_folder, a.home_folder, a.children.reapers()); },
    stateless<clipboard_commands_rows>,
    [](App& a) { return etapi_commands_rows(a.settings, etapi_stores(a), a.etapi); },
    [](App& a) { return notes_commands_rows(a.notes); },
    [](App& a) { return identity_commands_rows(a.identity, a.access.gate, a.trust); },
    [](App& a) { return trust_commands_rows(a.access.gate, a.trust); },
    [](App& a) { return xmd_commands_rows(a.trust, a.identity); },
    [](App& a) { return folder_access_commands_rows(a.access.gate); },
    [](App& a) { return folder_commands_rows(a.access.gate); },
    [](App& a) { return find_commands_rows(a.find, TabSources{a.access.gate, a.notes}); },
    [](App& a) { return categories_commands_rows(a.access.gate, a.categories); },
    [](App& a) { return file_notes_commands_rows(a.file_notes); },
    [](App& a) { return file_commands_rows(a.access.gate, a.files); },
    [](App& a) { return assets_commands_rows(a.data_folder); },
    [](App& a) { return watch_commands_rows(a.watch, a.access.gate, a.files.own_writes); },
    [](App& a) { return pdf_commands_rows(a.access.gate, a.trust, a.identity); },
    [](App& a) { return window_commands_rows(a.window, a.etapi); },
    [](App& a) { return ssh_commands_rows(a.ssh.profiles, *a.keyring); },
    [](App& a) { return exec_commands_rows(a.settings, a.exec, a.children, a.trust, a.identity, a.ssh.name_lookups, a.home_folder); },
    [](App& a) { return pty_commands_rows(a.pty, a.trust, a.identity, a.home_folder); },
};

void register_commands(App& app) {
  for (AreaRows rows : kAreas) app.dispatcher.add_rows(rows(app));
}

namespace {

Result<std::unique_ptr<App>> start_app_or_throw(const DataFolder& data, const HomeFolder& home, Shell& shell,
                                                Clipboard* clipboard, Launcher* launcher) {
  keep_freed_memory_for_reuse();
  const auto& data_dir = data.path();
  // The caller has prepared the data folder (prepare_data_folder): nothing is read from a folder
  // that someone else owns or may write.
  (void)data.remove_stale_temps();  // how many went is no one's concern
  // Whether this is a first start decides what the page offers: a folder that cannot be
  // listed says nothing about that, so start-up ends with the reason.
  const bool existing_install =
      TV_TRY_MAP(folder_has_items(data), add_context("torvane: the data folder " + data_dir.string() + " cannot be listed"));

  // A settings or profiles file the system would not let be read ends start-up: defaults
  // in their place would be saved over what the files still hold.
  auto keyring = make_secret_service_store();
  auto flags = std::make_unique<AppFlags>();
  LoadedSettings settings = TV_TRY_MAP(start_settings_state(data, *keyring, *flags), add_context("torvane"));
  LoadedSshProfiles profiles = TV_TRY_MAP(start_ssh_profiles(data, *keyring), add_context("torvane"));
  auto app = std::make_unique<App>(data, home, shell, clipboard, launcher, std::move(keyring), std::move(settings),
                                   std::move(profiles), std::move(flags));
  app->existing_install = existing_install;

  if (Settings settings = app->settings.snapshot(); token_needed(settings, app->flags->token_keyring_failed.load())) {
    settings.etapi_token = make_agent_token();
    // A failed save leaves the token for this run only; the next start makes another. A needed
    // token means the file's reference, if any, was read, so none is kept unrestored.
    (void)write_settings_file(app->data_folder, *app->keyring, settings);
    app->settings.replace(std::move(settings));
  }
  register_commands(*app);
  return app;
}

}  // namespace

Result<std::unique_ptr<App>> start_app(const DataFolder& data, const HomeFolder& home, Shell& shell, Clipboard* clipboard,
                                       Launcher* launcher) {
  // Start-up under pressure (a thread that cannot start, memory that cannot be had) ends with
  // its message, never by an abort.
  try {
    return start_app_or_throw(data, home, shell, clipboard, launcher);
  } catch (const std::system_error& error) {
    return fail(std::string("torvane: start-up failed: ") + error.what());
  } catch (const std::bad_alloc&) {
    return fail("torvane: start-up failed: out of memory");
  } catch (const std::exception& error) {
    return fail(std::string("torvane: start-up failed: ") + error.what());
  }
}

}  // namespace torvane
