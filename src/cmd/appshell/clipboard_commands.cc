/*
 * Moves text and images between the system clipboard and the web view. Text is read and written
 * directly on the UI thread. An image takes two steps: its raw bytes are copied on the UI thread,
 * then decoded and encoded again as a PNG data URL on the task's own thread, so heavy work does
 * not stall the window.
 */
#include "cmd/appshell/clipboard_commands.h"

#include <algorithm>
#include <future>
#include <memory>

#include "cmd/image/dib.h"
#include "core/runtime.h"
#include "util/base64.h"
#include "util/rgba_image.h"
#include "util/unicode.h"

namespace torvane {
namespace {

bool offers(const std::vector<std::string>& targets, std::string_view target) {
  return std::find(targets.begin(), targets.end(), target) != targets.end();
}

struct TextArgs {
  std::string text;
  static auto fields() { return std::tuple{arg("text", &TextArgs::text)}; }
};

Result<void> write_clipboard_text(Core& core, const TextArgs& a) {
  if (core.clipboard == nullptr) return fail(kClipboardOccupied);
  if (!core.clipboard->set_text(a.text)) return fail(kClipboardNotPlaced);
  return {};
}

Result<std::string> read_clipboard_text(Core& core) {
  if (core.clipboard == nullptr) return fail(kClipboardOccupied);
  auto text = core.clipboard->get_text();
  // Two layers are tested: the call itself may have failed, or it may have worked and found no
  // text.
  if (!text || !*text) return fail(kClipboardUnavailable);
  std::string value = std::move(**text);
  // Cuts at the first NUL, so "ab\0cd" gives "ab". This comes before the UTF-8 check, so bytes
  // after the NUL cannot make the text fail.
  if (auto zero = value.find('\0'); zero != std::string::npos) value.resize(zero);
  if (!is_valid_utf8(value)) return fail(kClipboardUnconvertible);
  return value;
}

Result<std::optional<std::string>> read_clipboard_image(Core& core) {
  if (core.clipboard == nullptr) return std::nullopt;
  // The clipboard lives on the UI thread; only the copy of its bytes happens there.
  // The promise goes with the work: work the UI loop drops at its end breaks it, so this
  // thread is answered "no image" instead of waiting for ever.
  auto taken = std::make_shared<std::promise<ClipboardImageData>>();
  // Must come before the next line, which moves `taken` away and leaves the posted work as the
  // promise's sole owner.
  auto future = taken->get_future();
  core.shell.post_ui([&core, taken = std::move(taken)] { taken->set_value(take_clipboard_image(*core.clipboard)); });
  try {
    // Blocks until the UI thread has run the work, so this must not itself run there; hence its
    // Task mode below.
    return clipboard_image_data_url(future.get());
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

}  // namespace

ClipboardImageData take_clipboard_image(Clipboard& clipboard) {
  // Ask for the targets first: some owners answer any target with their text.
  auto targets = clipboard.targets();
  ClipboardImageData data;
  if (offers(targets, "image/png")) {
    data.kind = ClipboardImageData::Kind::Png;
    data.bytes = clipboard.get_bytes("image/png").value_or("");
    return data;
  }
  // One format under several names; the first one offered is used.
  for (const char* bmp : {"image/bmp", "image/x-bmp", "image/x-MS-bmp"}) {
    if (offers(targets, bmp)) {
      data.kind = ClipboardImageData::Kind::Bmp;
      data.bytes = clipboard.get_bytes(bmp).value_or("");
      return data;
    }
  }
  return data;
}

Result<std::optional<std::string>> clipboard_image_data_url(const ClipboardImageData& data) {
  std::optional<RgbaImage> image;
  switch (data.kind) {
    case ClipboardImageData::Kind::None: return std::optional<std::string>{};
    case ClipboardImageData::Kind::Png:
      image = decode_image_rgba(data.bytes);
      break;
    case ClipboardImageData::Kind::Bmp: image = decode_bmp_file(data.bytes); break;
  }
  // An image that cannot be decoded counts as no image, while a failed PNG encoding is returned as
  // an error.
  if (!image) return std::optional<std::string>{};
  return std::optional<std::string>("data:image/png;base64," + base64_encode(TV_TRY(encode_png_rgba(*image))));
}

CommandRows clipboard_commands_rows() {
  return {
      command<TextArgs>("write_clipboard_text", CommandMode::UiThread, write_clipboard_text),
      command("read_clipboard_text", CommandMode::UiThread, read_clipboard_text),
      command("read_clipboard_image", CommandMode::Task, read_clipboard_image),
  };
}

}  // namespace torvane
