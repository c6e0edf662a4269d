/*
 * Sets waits without a time limit beside limited ones, on a condition variable, futures, poll and
 * libssh.
 */
#include <condition_variable>
#include <future>
#include <mutex>
#include <poll.h>
#include <libssh/libssh.h>
// cv.wait(lock) named in a comment is no wait.
void pump(std::condition_variable& cv, std::mutex& m, std::future<int>& future, std::future<void>& done, pollfd* fds, ssh_event event) {
  std::unique_lock lock(m);
  cv.wait(lock);
  // The predicate is true at once, so this returns without blocking, though it names no limit.
  cv.wait(lock, [] { return true; });
  (void)future.get();
  done.wait();
  ::poll(fds, 2, -1);
  cv.wait_for(lock, std::chrono::seconds(1));
  ::poll(fds, 2, 500);
  ssh_event_dopoll(event, -1);
  ssh_event_dopoll(event, 1000);
  ssh_channel_poll_timeout(nullptr, SSH_TIMEOUT_INFINITE, 0);
}
