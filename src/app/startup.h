// Start-up of the command core, in the fixed order: note whether the data folder held anything,
// load the settings, load the SSH profiles, make the agent-interface token when one is needed,
// then build the shared states and the dispatcher with every command that is built.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/window_life.h"
#include "lib/access/path_grants.h"
#include "cmd/categories/categories.h"
#include "cmd/etapi/etapi_commands.h"
#include "cmd/etapi/etapi_state.h"
#include "cmd/exec/exec_state.h"
#include "cmd/file_notes/file_notes.h"
#include "cmd/files/text_files.h"
#include "cmd/notes/notes_state.h"
#include "cmd/find/tab_search.h"
#include "cmd/identity/signing_identity.h"
#include "cmd/pty/pty_state.h"
#include "cmd/settings/settings_file.h"
#include "cmd/ssh/ssh_state.h"
#include "cmd/trust/trust_state.h"
#include "cmd/watch/watch_state.h"
#include "core/app_flags.h"
#include "core/core.h"
#include "core/data_folder.h"
#include "core/home_folder.h"
#include "core/dispatcher.h"
#include "core/runtime.h"
#include "platform/io/io_loop.h"
#include "platform/keyring/credential_store.h"
#include "platform/spawn/child_process.h"
#include "util/error.h"

namespace torvane {

// The application: the data folder, every area's state, the command context and the run time.
// The run time is declared last, so it drains its queues and joins its workers before the
// states their tasks use go away.
struct App {
  // Start-up: the settings and the SSH profiles are loaded from the data folder, their secrets
  // from `keyring`, in that order.
  App(DataFolder data, HomeFolder home, Shell& shell, Clipboard* clipboard, Launcher* launcher,
      std::unique_ptr<CredentialStore> keyring)
      : data_folder(std::move(data)),
        home_folder(std::move(home)),
        keyring(std::move(keyring)),
        flags(std::make_unique<AppFlags>()),
        settings(data_folder, load_settings_state(data_folder, *this->keyring, *flags)),
        access(data_folder, home_folder),
        ssh(data_folder, load_ssh_profiles(data_folder, *this->keyring)),
        identity(data_folder, *this->keyring),
        file_notes(data_folder),
        core{shell, runtime, io, clipboard, launcher},
        dispatcher(core) {}
  // An application over states given as loaded (start-up, which reads them first, and tests),
  // with the flags the settings load set.
  App(DataFolder data, HomeFolder home, Shell& shell, Clipboard* clipboard, Launcher* launcher,
      std::unique_ptr<CredentialStore> keyring, LoadedSettings loaded_settings, LoadedSshProfiles profiles,
      std::unique_ptr<AppFlags> loaded_flags = std::make_unique<AppFlags>())
      : data_folder(std::move(data)),
        home_folder(std::move(home)),
        keyring(std::move(keyring)),
        flags(std::move(loaded_flags)),
        settings(data_folder, std::move(loaded_settings)),
        access(data_folder, home_folder),
        ssh(data_folder, std::move(profiles)),
        identity(data_folder, *this->keyring),
        file_notes(data_folder),
        core{shell, runtime, io, clipboard, launcher},
        dispatcher(core) {}
  // Runs still going would hold the run time's drain for their whole time-out.
  ~App() { cancel_all_runs(exec); }
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The data folder start-up checked, which every area's state keeps its files in.
  const DataFolder data_folder;
  // The home folder start-up found, which every state that names a place below it is handed.
  const HomeFolder home_folder;
  // Whether the data folder held anything before start-up wrote to it.
  bool existing_install = false;
  // The thread that waits on descriptors and timers for the areas below: declared first, so
  // that it stops last, once every watch, reaper and terminal it serves has gone.
  IoLoop io;
  // The children the runs and helpers start, and their reapers: declared next, so that they
  // go last but the loop, once nothing can start or drop a child.
  ChildProcesses children{io};
  // The credential store every secret goes through; its calls' threads end with it, after
  // every state that asks it.
  std::unique_ptr<CredentialStore> keyring;
  // Made once, by the settings load, and handed over whole: a copy field by field would lose
  // a flag added later.
  std::unique_ptr<AppFlags> flags;
  SettingsStore settings;
  AccessState access;
  SshState ssh;
  IdentityState identity;
  EtapiState etapi;
  // Shared with the agent server: a request that outlasts the exit's bound works on them still.
  std::shared_ptr<NotesLock> shared_notes = std::make_shared<NotesLock>(data_folder);
  std::shared_ptr<TrustState> shared_trust = std::make_shared<TrustState>(data_folder);
  std::shared_ptr<CategoriesState> shared_categories = std::make_shared<CategoriesState>(data_folder);
  NotesLock& notes = *shared_notes;
  TrustState& trust = *shared_trust;
  CategoriesState& categories = *shared_categories;
  FileNotesState file_notes;
  FindState find;
  FilesState files;
  PtyState pty{io};
  ExecState exec;
  WatchState watch{io};
  WindowState window;
  Core core;
  Dispatcher dispatcher;
  Runtime runtime;
};

// What the agent server shares of the application: its notes, trust store and categories.
inline EtapiStores etapi_stores(App& app) { return {app.shared_notes, app.shared_trust, app.shared_categories}; }

// Whether the folder holds at least one item (the single-instance guard's file is none:
// start-up makes it before it looks); a missing folder holds none, and a folder that cannot be
// listed is the system's error.
Result<bool> folder_has_items(const DataFolder& folder);

// The first step of both programs, before their guard: the data folder the environment names
// (APPDATA, else the XDG data home, else ~/.local/share), checked as start-up checks it and made
// (0700) when missing, so that the guard has its private folder to lock in. The one place that
// asks where the folder is: what it answers is handed to every state. The error is a message
// for standard error (exit code 101).
Result<DataFolder> prepare_data_folder(const HomeFolder& home);
// The same for the folder `dir`.
Result<DataFolder> prepare_data_folder(const std::filesystem::path& dir);

// What a program that finds its data folder held by another says (after its own name).
std::string data_folder_held_text(const std::filesystem::path& dir);

// Whether start-up makes a token: the interface is enabled, the token is blank (Unicode
// White_Space) and reading the stored token did not fail.
bool token_needed(const Settings& settings, bool token_keyring_failed);

// The very first step of both programs: a write past the file-size limit (RLIMIT_FSIZE) fails
// with EFBIG, which every save answers as its error, instead of ending the process with SIGXFSZ.
// Every child starts with its signals at their defaults again (the spawners set them).
void take_file_size_limit_as_error();

// The first step of both programs, before GTK or any library starts and before any thread:
// XDG_RUNTIME_DIR stays only when it names a folder of this user's that no one else may write.
// Otherwise it is removed from the environment that the libraries and every child see, with a
// line on standard error saying why: the libraries (dconf, the accessibility bus, a session bus
// started on demand) make their files and sockets there, and that folder's owner could rename
// and replace them. A folder of another user is only judged, never changed.
void leave_out_foreign_runtime_folder();

// Runs start-up and registers every built command, once prepare_data_folder has passed the data
// folder and the guard is taken. The error is a message for standard error (exit code 101).
Result<std::unique_ptr<App>> start_app(const DataFolder& data, const HomeFolder& home, Shell& shell, Clipboard* clipboard,
                                       Launcher* launcher);

// Registers every command whose subsystem is built.
// Installs the rows of every area, in the order of the area list.
void register_commands(App& app);

// The exit-request decision: an exit is prevented while the agent interface runs, unless the
// process is quitting or the request is a restart (code 2147483647).
bool exit_should_be_prevented(bool agent_interface_runs, bool quitting, std::optional<int> code);

// The final exit: every run gets its cancel signal, and every process tree of a run and every
// terminal session is ended (TERM or HUP, then KILL after the runners' grace) and waited for,
// bounded, before the caller returns from main.
void on_final_exit(App& app);

// Takes the application down after its final exit and answers `code`: the run time stops
// within its bound, then the states go in their members' order. A task still running past
// the bound works on those states, so then the process ends here, with `code`, rather than
// free them under it.
int end_app(std::unique_ptr<App> app, int code);

}  // namespace torvane
