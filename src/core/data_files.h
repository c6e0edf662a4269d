// The data folder's own files: reading one whole, creating private folders, and moving a file
// that cannot be read out of the way before anything replaces it. Each is done by name within an
// open folder (the `_at` forms, which DataFolder hands its stores); read_file_bytes alone takes a
// path, for a file known by its path (a key file the user names), and opens its folder first.
#pragma once

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/file_stamp.h"

namespace torvane {

// No data file comes near this; a larger one is refused rather than read into memory.
inline constexpr std::uint64_t kMaxDataFileBytes = std::uint64_t{1} << 30;

// The whole file; the error keeps the errno, so a missing file is os_code ENOENT. Only a
// regular file is read (never waiting on a FIFO): anything else is EINVAL, a folder EISDIR,
// a file over kMaxDataFileBytes EFBIG.
Result<std::string> read_file_bytes(const std::filesystem::path& path);
Result<std::string> read_file_bytes_at(int dir, const std::string& name);

// What the one reader of data files found. Damage is what was read whole and is not what a
// store wrote there: a FIFO, device or socket in its place, a file past kMaxDataFileBytes, a
// file another user owns or every user may write (not believed, whatever it holds), or bytes
// the store's own check refuses. A read the system refused (EMFILE, ENOMEM, EIO, EACCES, a
// folder in its place, ...) says nothing about the file: it is an error of that load or save,
// and the file stays as it is for the next try.
enum class DataFileFound { Missing, Bytes, Damaged, Unreadable };

struct DataFileRead {
  DataFileFound found = DataFileFound::Missing;
  std::string bytes;  // the whole file when Bytes; empty otherwise
  FileStamp stamp;  // of the file read, when Bytes
  // Whether the file had not changed for a second when read: a later change then shows in its
  // stamp, which it may not within the same tick of the file system's clock.
  bool settled = false;
  Error error;        // why, when Damaged or Unreadable

  // For a load: the bytes, none when missing or damaged (the store starts from its defaults
  // and its next save sets the file aside) or a folder is in its place (its save fails on it),
  // the error when the system refused the read.
  Result<std::optional<std::string>> take_for_load() &&;
  // A folder where the file belongs (Unreadable, EISDIR): nothing a store wrote, but nothing to
  // read either; each store says what it makes of it.
  bool folder_in_place() const { return found == DataFileFound::Unreadable && error.os_code == EISDIR; }
};

// The names in the open folder `dir` (O_PATH will do; "." and ".." left out), for a store that
// decides by them what exists. A failure to open or list it (EMFILE, EACCES, EIO) is the
// system's error, never "none".
Result<std::vector<std::string>> list_data_folder_at(int dir);

// Reads a data file whole: non-blocking, regular files only, bounded in size, and only a file
// this user owns that others cannot write. May hold a secret: the caller wipes the bytes.
DataFileRead read_data_file_at(int dir, const std::string& name);

// What a read that failed with `error` found (ENOENT and ENOTDIR: nothing there).
DataFileRead data_file_not_read(Error error);

// Start-up's check of the data folder `dir`, before anything in it is read. As OpenSSH's
// StrictModes for ~/.ssh: the folder (a link to one judged by the folder it reaches) must be
// this user's and not writable by group or others. This user's own folder with wider modes is
// made 0700, and `report` is told so (a line for standard error); a folder of another user is
// the error, and so is one whose file system keeps no mode but one that lets group or others
// write (FAT, exFAT or NTFS mounted so): every file written there would show that mode, and
// its next read would refuse it. Where that one mode lets others only read, `report` says so.
// A missing folder is made (0700) and judged the same way; one that cannot be made is left to
// its first writer.
Result<void> ensure_private_data_folder(const std::filesystem::path& dir,
                                        const std::function<void(const std::string&)>& report);

// A private folder chain: creates `dir` and its missing parents, each new folder 0700, for the
// program's own folders beside the data folder (the web view's data, the tray's pictures). An
// existing folder is fine, also one that appeared meanwhile. Folders already there keep their
// modes: only DataFolder::create tightens the data folder's own. The error is the system's text.
Result<void> make_private_folder_chain(const std::filesystem::path& dir);

// Whether the bytes of a data file read whole as what its store keeps there.
using DataFileCheck = std::function<bool(std::string_view bytes)>;

// The one way a store replaces one of its data files: owner-only, by the atomic write. A file
// already there that is damaged, or whose bytes `reads` refuses (cut short, not UTF-8, another
// record), is first set aside as below, so no byte of it is lost to this write; when it cannot
// be moved, nothing is written. A read the system refused is this write's error, with nothing
// moved or written (a folder in its place among them). A missing file is simply made. The old
// bytes are wiped once checked: a data file may hold a secret.
Result<void> replace_data_file_at(int dir, const std::string& name, std::string_view bytes, const DataFileCheck& reads);

// The same for a store that remembers the file it last read whole (settled) and found sound,
// or wrote: while the file there still has the stamp `known_sound`, it is not read again. Any
// other file (changed since, or nothing is known) is read and judged as above. Answers the
// stamp of the file written, none when stat could not tell it (the next write then reads the
// file). The file written is new, so only a writer racing this one could change it unseen
// within the clock's tick, as it could between a reading and the rename.
Result<std::optional<FileStamp>> replace_data_file_at(int dir, const std::string& name, std::string_view bytes,
                                                      const DataFileCheck& reads,
                                                      const std::optional<FileStamp>& known_sound);

// Removes the data file `name` the same way: a damaged one, or one that `reads` refuses, is set
// aside instead of removed; one the system would not let be read stays, and that is the error.
// A missing file is no error.
Result<void> remove_data_file_at(int dir, const std::string& name, const DataFileCheck& reads);

// The name `file` is set aside under at the wall clock's `seconds` since 1970 (any date the
// clock can show, before 1970 too): "{file}.bad-{seconds}".
std::string set_aside_name(const std::filesystem::path& file, std::int64_t seconds);

// Renames `name` to "{name}.bad-{unix time}" (with "-N" added rather than replacing an earlier
// one, each may hold something the user wants back). A file already gone is no error.
Result<void> set_aside_unreadable_file_at(int dir, const std::string& name);

// Writes `bytes` as a new file under the name `set_aside_unreadable_file_at` would give `name`,
// never over an earlier one: a record of what `name` should have held, kept with the copies.
Result<void> keep_beside_data_file_at(int dir, const std::string& name, std::string_view bytes);

}  // namespace torvane
