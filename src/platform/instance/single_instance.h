// One running program per user and data folder: an abstract Unix socket whose name holds the
// user id and a hash of the data folder. A second launch connects to it, asks the running
// instance to show its window and ends; nothing of the data folder is touched before that.
// The socket is close-on-exec: programs started by runs and terminals, which may outlive us,
// never hold the folder.
#pragma once

#include <filesystem>
#include <string>

#include "util/error.h"

namespace torvane {

class SingleInstance {
 public:
  enum class Role { Primary, HandedOver };

  SingleInstance() = default;
  SingleInstance(SingleInstance&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  SingleInstance& operator=(SingleInstance&& other) noexcept;
  ~SingleInstance();

  // Takes the guard (Primary, the listening socket held here) or hands over to the instance
  // that holds it (HandedOver: it was asked to show its window).
  Result<Role> take(const std::filesystem::path& data_dir);

  // Takes the guard without asking anything of a holder: false when another process holds
  // it. For programs that only need the data folder to themselves.
  Result<bool> take_quietly(const std::filesystem::path& data_dir);

  // The listening socket, for the event loop to watch; -1 when the guard is not held.
  int fd() const { return fd_; }

  // Answers one waiting second launch. True when it came from this user (another user's
  // connection is closed unanswered).
  bool accept_one();

  // The socket's abstract name (without the leading NUL).
  static std::string socket_name(const std::filesystem::path& data_dir);

 private:
  int fd_ = -1;
};

}  // namespace torvane
