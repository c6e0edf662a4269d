// One running program per data folder, whatever path reaches it. The guard of record is a lock
// on a file inside the data folder: it follows the folder through links, bind mounts and other
// spellings of its path, and no other user can take it, as the folder is this user's alone
// (0700). The desktop program also listens on an abstract Unix socket named from the folder's
// device and inode, only so that a second launch can ask it to show its window; a launch talks
// to a socket only once SO_PEERCRED shows that its holder is this user, and the holder picks
// one of a few fallback names where another user took the first. The lock and the socket are
// close-on-exec: programs started by runs and terminals, which may outlive us, never hold the
// folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/unique_fd.h"

namespace torvane {

class SingleInstance {
 public:
  enum class Role {
    Primary,     // the guard is ours
    HandedOver,  // the program holding it was asked to show its window
    Held,        // another program (a driver, or one that does not answer) holds it
  };

  // The guard's file in the data folder; the folder's other readers pass it over.
  static constexpr const char* kLockFileName = "instance.lock";

  // How many socket names a program tries for its hand-over.
  static constexpr int kSocketNames = 8;

  // Takes the guard (Primary, with the hand-over socket held here when one of its names was
  // free) or hands over to the program that holds it, for the data folder open at
  // `data_folder` (O_PATH will do): the folder the program writes in is the one it guards. It
  // passes on the launcher's activation token (empty: none), with which that program may bring
  // its window forward. Only the guard's file is made in it, nothing is read.
  Result<Role> take(int data_folder, std::string_view activation_token = {});

  // Takes the guard without asking anything of a holder and without a hand-over socket: false
  // when another program holds it. For programs that only need the data folder to themselves.
  Result<bool> take_quietly(int data_folder);

  // The listening socket, for the event loop to watch; -1 when there is none.
  int fd() const { return listener_.get(); }

  // A second launch of this user's: the activation token its launcher gave it (empty: none).
  struct Launch {
    std::string activation_token;
  };
  // Answers one waiting second launch; none when it came from another user (whose connection
  // is closed unanswered).
  std::optional<Launch> accept_one();

  // The token a launcher hands the program it starts so that its window may take the focus:
  // XDG_ACTIVATION_TOKEN (Wayland), else DESKTOP_STARTUP_ID (X); empty when there is none or
  // it is not a token (printable ASCII, at most kTokenLimit bytes).
  static std::string activation_token_from(const char* wayland_token, const char* startup_id);
  static constexpr std::size_t kTokenLimit = 512;

  // The hand-over socket's abstract name (without the leading NUL) for the folder `data_dir`
  // names, or its `fallback`-th other name.
  static Result<std::string> socket_name(const std::filesystem::path& data_dir, int fallback = 0);

 private:
  // Declared first, so it is let go last: a program answering on the socket holds the folder.
  UniqueFd lock_;
  UniqueFd listener_;
};

}  // namespace torvane
