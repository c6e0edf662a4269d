// known_hosts texts: the input is "name\ntext". Whatever the text holds, a line for the name
// put after it, its fields parted by any run of blanks and tabs, is read as one more line with
// its key.
#include <string>

#include "cmd/ssh/known_hosts.h"
#include "fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz_bytes(data, size);
  const std::size_t cut = input.find('\n');
  if (cut == std::string_view::npos) return 0;
  const std::string name(input.substr(0, cut));
  std::string text(input.substr(cut + 1));
  const std::size_t before = torvane::known_host_lines(text, name).size();
  // A name with a blank, a comma or a pattern character is no single literal field.
  if (name.empty() || name.find_first_of(std::string(" \t\r\n,*?!#@|\0", 12)) != std::string::npos) return 0;
  if (!text.empty() && text.back() != '\n') text += '\n';
  for (const char* gap : {" ", "\t", "  \t "}) {
    const std::string line = gap + name + gap + "ssh-ed25519" + gap + "AAAAC3NzaC1lZDI1NTE5AAAAIFnoGcMam99aQVthRzXe1+AIMNI5aImncCI5Qm+xrvPe\n";
    const auto lines = torvane::known_host_lines(text + line, name);
    FUZZ_ASSERT(lines.size() == before + 1);
    FUZZ_ASSERT(lines.back().marker == torvane::KnownHostsMarker::None && lines.back().key);
  }
  return 0;
}
