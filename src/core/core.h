// The context every command handler gets: the shell, the run time, the I/O loop and the
// platform's outlets.
// An area's own state is no part of it: the area's rows take what they need from App.
#pragma once

namespace torvane {

class Shell;
class Clipboard;
class Launcher;
class Runtime;
class IoLoop;

struct Core {
  Shell& shell;
  Runtime& runtime;
  IoLoop& io;
  Clipboard* clipboard = nullptr;  // none in a shell without a clipboard
  Launcher* launcher = nullptr;
};

}  // namespace torvane
