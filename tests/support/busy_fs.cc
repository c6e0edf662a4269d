// A stand-in for a network share's client: a FUSE file system passing everything on to a
// backing folder, except that, as SMB does, it refuses to rename or remove a file that is open
// (EBUSY), and it knows no RENAME_NOREPLACE (EINVAL). A removed open file is removed at once,
// never hidden, so only the refusal shows.
//
//   busy_fs BACKING MOUNTPOINT      (runs in the foreground until unmounted or signalled)
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace {

// Opened once in main, before any request is served; the path handlers resolve names relative to
// it.
int backing = -1;
std::mutex open_lock;
// Keyed by device and inode, not by path, so two hard links to one file share a count.
std::map<std::pair<dev_t, ino_t>, int> open_count;  // guarded by open_lock

// The *at calls ignore their folder when given an absolute path, so the leading slash goes: "/a/b"
// becomes "a/b". The root "/" becomes ".", since an empty name would not be found.
std::string rel(const char* path) { return path[0] == '/' && path[1] != '\0' ? path + 1 : "."; }
// FUSE expects a failure as a negative errno, while the system calls return -1. Other results pass
// unchanged, so a read of 10 bytes still answers 10.
int err(int result) { return result < 0 ? -errno : result; }

// A name that cannot be looked up counts as not open: a rename onto a free name goes ahead, and a
// missing source gets its error from the rename itself.
bool is_open(const char* path) {
  struct stat info{};
  if (::fstatat(backing, rel(path).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
  const std::lock_guard hold(open_lock);
  auto found = open_count.find({info.st_dev, info.st_ino});
  return found != open_count.end() && found->second > 0;
}

void count_open(int fd, int change) {
  struct stat info{};
  if (::fstat(fd, &info) != 0) return;
  const std::lock_guard hold(open_lock);
  open_count[{info.st_dev, info.st_ino}] += change;
}

// With hard_remove, libfuse passes the removal of an open file to on_unlink instead of renaming
// the file to a hidden name. The zero timeouts stop the kernel from reusing cached names and
// attributes, so changes made straight in the backing folder show.
void* on_init(fuse_conn_info*, fuse_config* config) {
  config->use_ino = 1;
  config->hard_remove = 1;
  config->entry_timeout = 0;
  config->attr_timeout = 0;
  config->negative_timeout = 0;
  return nullptr;
}

// An open file is asked through its descriptor; without one, the path is looked up and a symlink
// is described itself.
int on_getattr(const char* path, struct stat* info, fuse_file_info* file) {
  if (file != nullptr) return err(::fstat(static_cast<int>(file->fh), info));
  return err(::fstatat(backing, rel(path).c_str(), info, AT_SYMLINK_NOFOLLOW));
}

// The offset 0 given to fill hands over the whole listing in one call, which is why the offset
// asked for is ignored.
int on_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  const int fd = ::openat(backing, rel(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  // On success the stream owns the descriptor, and closedir closes both.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return -errno;
  }
  while (dirent* entry = ::readdir(dir)) fill(buffer, entry->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  ::closedir(dir);
  return 0;
}

// Serves both open and create. The count rises only once the open has succeeded, and on_release
// takes it back through the descriptor kept in fh.
int open_file(const char* path, fuse_file_info* file, mode_t mode, bool create) {
  const int flags = (file->flags & ~O_NOFOLLOW) | O_CLOEXEC | (create ? O_CREAT : 0);
  const int fd = ::openat(backing, rel(path).c_str(), flags, mode);
  if (fd < 0) return -errno;
  file->fh = static_cast<std::uint64_t>(fd);
  count_open(fd, 1);
  return 0;
}
int on_open(const char* path, fuse_file_info* file) { return open_file(path, file, 0, false); }
int on_create(const char* path, mode_t mode, fuse_file_info* file) { return open_file(path, file, mode, true); }

// Comes once for each open, after the last descriptor sharing it is closed. The count falls before
// the close because count_open needs a live descriptor to find the inode.
int on_release(const char*, fuse_file_info* file) {
  const int fd = static_cast<int>(file->fh);
  count_open(fd, -1);
  ::close(fd);
  return 0;
}

int on_read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* file) {
  return err(static_cast<int>(::pread(static_cast<int>(file->fh), buffer, size, offset)));
}
int on_write(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* file) {
  return err(static_cast<int>(::pwrite(static_cast<int>(file->fh), buffer, size, offset)));
}
int on_fsync(const char*, int, fuse_file_info* file) { return err(::fsync(static_cast<int>(file->fh))); }

// Any flag is refused before the open check, so RENAME_NOREPLACE gets EINVAL even for an open
// file. The target is checked too, since a rename onto it would remove it.
int on_rename(const char* from, const char* to, unsigned int flags) {
  if (flags != 0) return -EINVAL;
  if (is_open(from) || is_open(to)) return -EBUSY;
  return err(::renameat(backing, rel(from).c_str(), backing, rel(to).c_str()));
}
int on_unlink(const char* path) {
  if (is_open(path)) return -EBUSY;
  return err(::unlinkat(backing, rel(path).c_str(), 0));
}
int on_mkdir(const char* path, mode_t mode) { return err(::mkdirat(backing, rel(path).c_str(), mode)); }
int on_rmdir(const char* path) { return err(::unlinkat(backing, rel(path).c_str(), AT_REMOVEDIR)); }
int on_link(const char* from, const char* to) { return err(::linkat(backing, rel(from).c_str(), backing, rel(to).c_str(), 0)); }
int on_symlink(const char* target, const char* path) { return err(::symlinkat(target, backing, rel(path).c_str())); }
// The system call adds no terminator, so one byte is held back for it: with a size of 5, the
// target "abcdef" is cut to "abcd".
int on_readlink(const char* path, char* buffer, size_t size) {
  const ssize_t length = ::readlinkat(backing, rel(path).c_str(), buffer, size - 1);
  if (length < 0) return -errno;
  buffer[length] = '\0';
  return 0;
}
int on_chmod(const char* path, mode_t mode, fuse_file_info*) { return err(::fchmodat(backing, rel(path).c_str(), mode, 0)); }
int on_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info*) {
  return err(::fchownat(backing, rel(path).c_str(), uid, gid, AT_SYMLINK_NOFOLLOW));
}
int on_truncate(const char* path, off_t size, fuse_file_info* file) {
  if (file != nullptr) return err(::ftruncate(static_cast<int>(file->fh), size));
  const int fd = ::openat(backing, rel(path).c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  // The error is taken before the close, which could change errno.
  const int result = err(::ftruncate(fd, size));
  ::close(fd);
  return result;
}
int on_utimens(const char* path, const struct timespec times[2], fuse_file_info*) {
  return err(::utimensat(backing, rel(path).c_str(), times, AT_SYMLINK_NOFOLLOW));
}
int on_statfs(const char*, struct statvfs* info) { return err(::fstatvfs(backing, info)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: busy_fs BACKING MOUNTPOINT\n");
    return 2;
  }
  backing = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (backing < 0) {
    std::perror(argv[1]);
    return 1;
  }
  // Zeroed, so that operations not set below stay null, which libfuse takes as not provided.
  fuse_operations ops{};
  ops.init = on_init;
  ops.getattr = on_getattr;
  ops.readdir = on_readdir;
  ops.open = on_open;
  ops.create = on_create;
  ops.release = on_release;
  ops.read = on_read;
  ops.write = on_write;
  ops.fsync = on_fsync;
  ops.rename = on_rename;
  ops.unlink = on_unlink;
  ops.mkdir = on_mkdir;
  ops.rmdir = on_rmdir;
  ops.link = on_link;
  ops.symlink = on_symlink;
  ops.readlink = on_readlink;
  ops.chmod = on_chmod;
  ops.chown = on_chown;
  ops.truncate = on_truncate;
  ops.utimens = on_utimens;
  ops.statfs = on_statfs;
  // One thread: requests are served in the order they were made, so a file's release (sent when
  // its last descriptor closes) comes before a rename asked for after that close.
  char* args[] = {argv[0], const_cast<char*>("-f"), const_cast<char*>("-s"), argv[2], nullptr};
  // The count of 4 leaves out the closing null. The backing folder is not passed on, since libfuse
  // needs only the mount point.
  return fuse_main(4, args, &ops, nullptr);
}
