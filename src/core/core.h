// The context every command handler gets: the shell, the run time and the shared states that
// start-up creates once and keeps for the life of the process.
#pragma once

#include "core/app_flags.h"

namespace torvane {

class Shell;
class Clipboard;
class Launcher;
class Runtime;
struct AppState;
struct PtyState;
struct ExecState;
struct WatchState;

struct Core {
  Shell& shell;
  Runtime& runtime;
  AppState& app;
  PtyState& pty;
  ExecState& exec;
  WatchState& watch;
  Clipboard* clipboard = nullptr;  // none in a shell without a clipboard
  Launcher* launcher = nullptr;
  AppFlags& flags = process_flags();
};

}  // namespace torvane
