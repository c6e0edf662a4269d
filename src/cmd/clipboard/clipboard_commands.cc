#include "cmd/clipboard/clipboard_commands.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>

#include "core/runtime.h"
#include "lib/image/dib.h"
#include "lib/image/rgba_image.h"
#include "util/base64.h"
#include "util/unicode.h"
#include "util/bounded_wait.h"

namespace torvane {
namespace {

bool offers(const std::vector<std::string>& targets, std::string_view target) {
  return std::find(targets.begin(), targets.end(), target) != targets.end();
}

struct TextArgs {
  std::string text;
  static auto fields() { return std::tuple{arg("text", &TextArgs::text)}; }
};

// How long a read waits for the clipboard's whole answer: the shell bounds the owner's first
// answer, but a large transfer goes on while its pieces keep coming.
constexpr std::chrono::seconds kClipboardAnswerBound{60};

// Asks the clipboard on the UI thread and waits for its one answer, within the bound; none when
// the bound passes or the UI loop ended first, which drops the work or the waiting read and the
// promise with it. An answer that comes later goes to the promise alone.
template <class T>
std::optional<T> ask_clipboard(Core& core, std::function<void(Clipboard&, std::function<void(T)>)> ask) {
  auto answer = std::make_shared<std::promise<T>>();
  auto future = answer->get_future();
  core.shell.post_ui([&core, ask = std::move(ask), answer = std::move(answer)]() mutable {
    ask(*core.clipboard, [answer = std::move(answer)](T value) { answer->set_value(std::move(value)); });
  });
  return value_within(future, kClipboardAnswerBound);
}

Result<void> write_clipboard_text(Core& core, const TextArgs& a) {
  if (core.clipboard == nullptr) return fail(kClipboardOccupied);
  auto placed = ask_clipboard<bool>(core, [text = a.text](Clipboard& clipboard, std::function<void(bool)> done) {
    clipboard.set_text(text, std::move(done));
  });
  if (!placed || !*placed) return fail(kClipboardNotPlaced);
  return {};
}

Result<std::string> read_clipboard_text(Core& core) {
  if (core.clipboard == nullptr) return fail(kClipboardOccupied);
  using Text = Clipboard::Read<std::optional<std::string>>;
  auto read = ask_clipboard<Text>(core, [](Clipboard& clipboard, std::function<void(Text)> done) {
    clipboard.read_text(std::move(done));
  });
  if (!read || read->owner == Clipboard::Owner::Silent) return fail(kClipboardOccupied);
  if (!read->value) return fail(kClipboardUnavailable);
  std::string value = std::move(*read->value);
  if (auto zero = value.find('\0'); zero != std::string::npos) value.resize(zero);
  if (!is_valid_utf8(value)) return fail(kClipboardUnconvertible);
  return value;
}

Result<std::optional<std::string>> read_clipboard_image(Core& core) {
  if (core.clipboard == nullptr) return std::nullopt;
  auto data = ask_clipboard<ClipboardImageData>(core, [](Clipboard& clipboard, std::function<void(ClipboardImageData)> done) {
    take_clipboard_image(clipboard, std::move(done));
  });
  if (!data) return std::nullopt;
  return clipboard_image_data_url(*data);
}

}  // namespace

void take_clipboard_image(Clipboard& clipboard, std::function<void(ClipboardImageData)> done) {
  // Ask for the targets first: some owners answer any target with their text.
  clipboard.read_targets([&clipboard, done = std::move(done)](Clipboard::Read<std::vector<std::string>> targets) {
    ClipboardImageData::Kind kind = ClipboardImageData::Kind::None;
    std::string target;
    if (targets.owner == Clipboard::Owner::Answered) {
      if (offers(targets.value, "image/png")) {
        kind = ClipboardImageData::Kind::Png;
        target = "image/png";
      } else {
        for (const char* bmp : {"image/bmp", "image/x-bmp", "image/x-MS-bmp"}) {
          if (!offers(targets.value, bmp)) continue;
          kind = ClipboardImageData::Kind::Bmp;
          target = bmp;
          break;
        }
      }
    }
    if (kind == ClipboardImageData::Kind::None) {
      done(ClipboardImageData{});
      return;
    }
    clipboard.read_bytes(target, [kind, done](Clipboard::Read<std::optional<std::string>> bytes) {
      // An owner that went quiet holds the clipboard: no image.
      if (bytes.owner == Clipboard::Owner::Silent) {
        done(ClipboardImageData{});
        return;
      }
      done(ClipboardImageData{kind, std::move(bytes.value).value_or("")});
    });
  });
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
  if (!image) return std::optional<std::string>{};
  return std::optional<std::string>("data:image/png;base64," + base64_encode(TV_TRY(encode_png_rgba(*image))));
}

CommandRows clipboard_commands_rows() {
  return {
      // Tasks, not UI-thread commands: a write's answer waits for the display server to take
      // the text, a read's for the clipboard's owner.
      command<TextArgs>("write_clipboard_text", CommandMode::Task, write_clipboard_text),
      command("read_clipboard_text", CommandMode::Task, read_clipboard_text),
      command("read_clipboard_image", CommandMode::Task, read_clipboard_image),
  };
}

}  // namespace torvane
