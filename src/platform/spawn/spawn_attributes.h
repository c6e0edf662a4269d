// The attributes every child of ours starts with: no signal blocked and every signal at its
// default (ours are not its business), plus the caller's own group or session flags.
#pragma once

#include <signal.h>
#include <spawn.h>

namespace torvane {

enum class ChildGroup { OwnProcessGroup, NewSession };

inline void init_child_attributes(posix_spawnattr_t& attributes, ChildGroup group) {
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attributes, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (group == ChildGroup::OwnProcessGroup) {
    posix_spawnattr_setpgroup(&attributes, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  } else {
    flags |= POSIX_SPAWN_SETSID;
  }
  posix_spawnattr_setflags(&attributes, flags);
}

}  // namespace torvane
