#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
namespace stdfs = std::filesystem;
// Each spelling of a listing that takes an error for the folder's end; readdir( in a comment is none.
int browse(int fd, const char* path, char* buffer) {
  DIR* dir = ::fdopendir(fd);
  while (readdir(dir) != nullptr) {
  }
  for (const auto& entry : stdfs::directory_iterator(path)) (void)entry;
  return static_cast<int>(::syscall(SYS_getdents64, fd, buffer, 4096));
}
