// The clipboard commands: text written and read, and the clipboard's image as a PNG data URL,
// from tasks (the clipboard is asked on the UI thread, without waiting there, and the task
// waits for the answer, which the shell gives within its bound).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/command_row.h"
#include "platform/shell/shell.h"

namespace torvane {

inline constexpr const char* kClipboardOccupied =
    "The native clipboard is not accessible due to being held by another party.";
inline constexpr const char* kClipboardUnavailable =
    "The clipboard contents were not available in the requested format or the clipboard is empty.";
inline constexpr const char* kClipboardUnconvertible =
    "The image or the text that was about the be transferred to/from the clipboard could not be "
    "converted to the appropriate format.";
inline constexpr const char* kClipboardNotPlaced =
    "Unknown error while interacting with the clipboard: Could not place the specified text to "
    "the clipboard";

// What the clipboard offers as an image, asked on the UI thread and given to `done` there:
// PNG bytes, BMP file bytes, or nothing (also when the owner did not answer in time). A PNG
// offer wins; when its bytes are damaged there is no fallback to the bitmap.
struct ClipboardImageData {
  enum class Kind { None, Png, Bmp } kind = Kind::None;
  std::string bytes;
};
void take_clipboard_image(Clipboard& clipboard, std::function<void(ClipboardImageData)> done);

// The data URL of the image, or none when there is no usable image; an encoder failure is an error.
Result<std::optional<std::string>> clipboard_image_data_url(const ClipboardImageData& data);

CommandRows clipboard_commands_rows();

}  // namespace torvane
