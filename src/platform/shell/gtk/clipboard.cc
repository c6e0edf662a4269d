// The desktop clipboard: text, the targets on offer and one target's bytes.
#include "platform/shell/gtk/shell_impl.h"

namespace torvane {

Result<void> GtkShell::set_text(std::string_view text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  // The length is passed because a string_view need not end in a NUL. The store below asks the
  // clipboard manager for a copy that outlives the program.
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  gtk_clipboard_store(clipboard);
  return {};
}

Result<std::optional<std::string>> GtkShell::get_text() {
  // Known shortcut: the wait_for calls iterate the main loop while they wait for the owner.
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  // Null means that no text could be had, which callers can tell from an empty text.
  if (text == nullptr) return std::optional<std::string>{};
  std::string out = text;
  g_free(text);
  return std::optional<std::string>(std::move(out));
}

std::vector<std::string> GtkShell::targets() {
  std::vector<std::string> out;
  GdkAtom* atoms = nullptr;
  gint count = 0;
  // The array is filled in only on success; it and each name are separate allocations to free.
  if (gtk_clipboard_wait_for_targets(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), &atoms, &count)) {
    for (gint i = 0; i < count; ++i) {
      gchar* name = gdk_atom_name(atoms[i]);
      out.emplace_back(name);
      g_free(name);
    }
    g_free(atoms);
  }
  return out;
}

std::optional<std::string> GtkShell::get_bytes(std::string_view target) {
  GtkSelectionData* data = gtk_clipboard_wait_for_contents(
      gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), gdk_atom_intern(std::string(target).c_str(), FALSE));
  if (data == nullptr) return std::nullopt;
  gint length = 0;
  const guchar* bytes = gtk_selection_data_get_data_with_length(data, &length);
  std::optional<std::string> out;
  // The length is negative when the retrieval failed. It also sets the copy's size, since the
  // bytes may contain NULs, and the copy is made before `data` and its buffer are freed.
  if (bytes != nullptr && length >= 0) out = std::string(reinterpret_cast<const char*>(bytes), length);
  gtk_selection_data_free(data);
  return out;
}

}  // namespace torvane
