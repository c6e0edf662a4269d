// A test's body run on a thread of its own under a seccomp filter, so it meets a file system or a
// disk that answers as the test needs: a flag the file system does not know, a full disk, a walk
// that races a rename. A filter binds the thread that installs it (and threads it starts), never
// the rest of the process, so this holds under the sanitizers too. The body must not report
// gtest failures itself: gtest writes them out as they happen. It hands its results out instead.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace torvane::testing {

// The system call `syscall` answered with `error` when the low 32 bits of its argument `arg`
// share a bit with `mask`; a `mask` of 0 answers every call of it.
struct Refusal {
  long syscall;
  unsigned arg;
  std::uint32_t mask;
  int error;
};

namespace refused_calls_detail {

inline std::vector<sock_filter> program_for(const std::vector<Refusal>& refusals, std::uint32_t otherwise) {
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  for (const Refusal& refusal : refusals) {
    const std::uint32_t nr = static_cast<std::uint32_t>(refusal.syscall);
    const sock_filter answer = BPF_STMT(BPF_RET | BPF_K, otherwise | (static_cast<std::uint32_t>(refusal.error) & SECCOMP_RET_DATA));
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    if (refusal.mask == 0) {
      program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1));
    } else {
      program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 3));
      // The low half of the argument (x86-64 is little-endian).
      program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(offsetof(seccomp_data, args) + refusal.arg * 8)));
      program.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, refusal.mask, 0, 1));
    }
    program.push_back(answer);
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return program;
}

// The filter's listener descriptor (0 without SECCOMP_FILTER_FLAG_NEW_LISTENER), or -1.
inline int install(std::vector<sock_filter>& program, unsigned flags) {
  sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &fprog));
}

}  // namespace refused_calls_detail

// Runs `body` with the refusals in force; false when the filter could not be installed (the body
// did not run).
inline bool with_refused_calls(const std::vector<Refusal>& refusals, const std::function<void()>& body) {
  auto program = refused_calls_detail::program_for(refusals, SECCOMP_RET_ERRNO);
  bool installed = false;
  std::thread worker([&] {
    installed = refused_calls_detail::install(program, 0) == 0;
    if (installed) body();
  });
  worker.join();
  return installed;
}

// A file system that does not know RENAME_NOREPLACE, as some network and FUSE ones are.
inline const std::vector<Refusal> kNoReplaceUnknown = {{SYS_renameat2, 4, RENAME_NOREPLACE, EINVAL}};
// The kernel's own O_TMPFILE bit (glibc's O_TMPFILE adds O_DIRECTORY to it).
inline constexpr std::uint32_t kTmpFileBit = 020000000;
// A file system without anonymous files (O_TMPFILE), as FUSE, SMB and NFS are.
inline const std::vector<Refusal> kNoAnonymousFiles = {{SYS_openat, 2, kTmpFileBit, EOPNOTSUPP}};
// FAT as its FUSE driver answers: no RENAME_NOREPLACE, no second name for a file, no anonymous file.
inline const std::vector<Refusal> kNoLinksNoReplace = {{SYS_renameat2, 4, RENAME_NOREPLACE, EINVAL},
                                                       {SYS_linkat, 0, 0, EPERM},
                                                       {SYS_openat, 2, kTmpFileBit, EOPNOTSUPP}};

// Runs `body` where the file system knows RENAME_NOREPLACE, or (`known` false) where it does not;
// false when the filter could not be installed.
inline bool with_no_replace(bool known, const std::function<void()>& body) {
  if (!known) return with_refused_calls(kNoReplaceUnknown, body);
  body();
  return true;
}

// Runs `body` with every call of `syscall` handed to `answer`, numbered from 0: the errno it
// answers is the call's failure, 0 lets the call run. False when the filter could not be
// installed (the body did not run).
inline bool with_answered_calls(long syscall, const std::function<int(int)>& answer, const std::function<void()>& body) {
  auto program = refused_calls_detail::program_for({{syscall, 0, 0, 0}}, SECCOMP_RET_USER_NOTIF);
  std::atomic<int> listener = -1;
  const int done = ::eventfd(0, EFD_CLOEXEC);
  const int ready = ::eventfd(0, EFD_CLOEXEC);
  if (done < 0 || ready < 0) {
    if (done >= 0) ::close(done);
    if (ready >= 0) ::close(ready);
    return false;
  }
  std::thread worker([&] {
    listener = refused_calls_detail::install(program, SECCOMP_FILTER_FLAG_NEW_LISTENER);
    const std::uint64_t one = 1;
    (void)!::write(ready, &one, sizeof one);
    if (listener >= 0) body();
    (void)!::write(done, &one, sizeof one);
  });
  std::uint64_t count = 0;
  (void)!::read(ready, &count, sizeof count);
  int calls = 0;
  const int notes = listener;
  while (notes >= 0) {
    pollfd waits[] = {{notes, POLLIN, 0}, {done, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if ((waits[0].revents & POLLIN) != 0) {
      seccomp_notif call{};
      if (::ioctl(notes, SECCOMP_IOCTL_NOTIF_RECV, &call) != 0) continue;
      seccomp_notif_resp reply{};
      reply.id = call.id;
      const int error = answer(calls++);
      if (error != 0) {
        reply.error = -error;
      } else {
        reply.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      }
      (void)::ioctl(notes, SECCOMP_IOCTL_NOTIF_SEND, &reply);
      continue;
    }
    if ((waits[1].revents & POLLIN) != 0) break;
  }
  worker.join();
  const bool installed = notes >= 0;
  if (installed) ::close(notes);
  ::close(done);
  ::close(ready);
  return installed;
}

}  // namespace torvane::testing
