// The desktop clipboard: text, the targets on offer and one target's bytes. Every read is
// asked without waiting, and answered when the owner answers or, when it has not within
// kClipboardBound, as `Silent`; on X11 each piece a large transfer brings counts as an answer
// and starts the bound again, so such a transfer goes on while its bytes keep coming.
#include "gtk/shell_impl.h"

// Xlib's macros (None, Bool, Status…) clash with other headers: it comes last.
#include <gdk/gdkx.h>

namespace torvane {

namespace {

using Clock = std::chrono::steady_clock;

// What a GTK callback or a timer holds of a read: it may come after the shell is gone.
struct ReadTicket {
  std::weak_ptr<ClipboardReads> reads;
  std::uint64_t id = 0;
};

GtkClipboard* system_clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

// The owner's answers to a conversion and the pieces of a large one, seen on any window.
GdkFilterReturn note_owner_activity(GdkXEvent* native, GdkEvent*, gpointer data) {
  auto* reads = static_cast<ClipboardReads*>(data);
  const auto* event = static_cast<const XEvent*>(native);
  if ((event->type == SelectionNotify && event->xselection.selection == reads->clipboard_atom) ||
      (event->type == PropertyNotify && event->xproperty.state == PropertyNewValue &&
       event->xproperty.atom == reads->transfer_atom)) {
    reads->activity = Clock::now();
  }
  return GDK_FILTER_CONTINUE;
}

// Answers the read with `Silent` once the owner has been quiet for the bound.
gboolean check_deadline(gpointer data) {
  const auto* ticket = static_cast<const ReadTicket*>(data);
  auto reads = ticket->reads.lock();
  if (!reads) return G_SOURCE_REMOVE;
  auto it = reads->pending.find(ticket->id);
  if (it == reads->pending.end()) return G_SOURCE_REMOVE;
  if (Clock::now() < std::max(it->second.started, reads->activity) + kClipboardBound) return G_SOURCE_CONTINUE;
  ClipboardReads::Pending pending = std::move(it->second);
  reads->pending.erase(it);
  pending.silent();
  return G_SOURCE_REMOVE;
}

// Starts a read: `done` waits in the registry, and `ask` gets the function the owner's answer
// goes to, which holds nothing of `done`, so that a read dropped at the loop's end lets it go.
template <class T, class Ask>
void start_read(const std::shared_ptr<ClipboardReads>& reads, std::function<void(Clipboard::Read<T>)> done, Ask ask) {
  const std::uint64_t id = ++reads->next_id;
  auto held = std::make_shared<std::function<void(Clipboard::Read<T>)>>(std::move(done));
  reads->pending.emplace(id, ClipboardReads::Pending{
                                 held, [held] { (*held)(Clipboard::Read<T>{Clipboard::Owner::Silent, T{}}); },
                                 Clock::now()});
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(kClipboardBound.count() / 5), check_deadline,
                     new ReadTicket{reads, id}, +[](gpointer data) { delete static_cast<ReadTicket*>(data); });
  ask([ticket = ReadTicket{reads, id}](T value) {
    auto reads = ticket.reads.lock();
    if (!reads) return;
    auto it = reads->pending.find(ticket.id);
    if (it == reads->pending.end()) return;  // answered Silent already
    auto answer = std::static_pointer_cast<std::function<void(Clipboard::Read<T>)>>(it->second.done);
    reads->pending.erase(it);
    (*answer)(Clipboard::Read<T>{Clipboard::Owner::Answered, std::move(value)});
  });
}

}  // namespace

void GtkShell::Impl::watch_clipboard_owner() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  clipboard_reads->clipboard_atom = gdk_x11_get_xatom_by_name_for_display(display, "CLIPBOARD");
  // The property GDK has every conversion's data put on.
  clipboard_reads->transfer_atom = gdk_x11_get_xatom_by_name_for_display(display, "GDK_SELECTION");
  gdk_window_add_filter(nullptr, note_owner_activity, clipboard_reads.get());
  clipboard_filtered = true;
}

void GtkShell::Impl::unwatch_clipboard_owner() {
  if (clipboard_filtered) gdk_window_remove_filter(nullptr, note_owner_activity, clipboard_reads.get());
  clipboard_filtered = false;
}

Result<void> GtkShell::set_text(std::string_view text) {
  // Only takes the selection. No store for a clipboard manager here: that waits for the
  // manager in a loop of its own; GTK hands the text over when the loop ends.
  gtk_clipboard_set_text(system_clipboard(), text.data(), static_cast<gint>(text.size()));
  return {};
}

void GtkShell::read_text(TextDone done) {
  start_read<std::optional<std::string>>(impl_->clipboard_reads, std::move(done), [](auto answer) {
    using Answer = decltype(answer);
    gtk_clipboard_request_text(
        system_clipboard(),
        +[](GtkClipboard*, const gchar* text, gpointer data) {
          std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
          (*answer)(text ? std::optional<std::string>(text) : std::nullopt);
        },
        new Answer(std::move(answer)));
  });
}

void GtkShell::read_targets(TargetsDone done) {
  start_read<std::vector<std::string>>(impl_->clipboard_reads, std::move(done), [](auto answer) {
    using Answer = decltype(answer);
    gtk_clipboard_request_targets(
        system_clipboard(),
        +[](GtkClipboard*, GdkAtom* atoms, gint count, gpointer data) {
          std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
          std::vector<std::string> names;
          for (gint i = 0; atoms != nullptr && i < count; ++i) {
            gchar* name = gdk_atom_name(atoms[i]);
            names.emplace_back(name);
            g_free(name);
          }
          (*answer)(std::move(names));
        },
        new Answer(std::move(answer)));
  });
}

void GtkShell::read_bytes(std::string_view target, TextDone done) {
  GdkAtom atom = gdk_atom_intern(std::string(target).c_str(), FALSE);
  start_read<std::optional<std::string>>(impl_->clipboard_reads, std::move(done), [atom](auto answer) {
    using Answer = decltype(answer);
    gtk_clipboard_request_contents(
        system_clipboard(), atom,
        +[](GtkClipboard*, GtkSelectionData* data, gpointer user) {
          std::unique_ptr<Answer> answer(static_cast<Answer*>(user));
          gint length = 0;
          const guchar* bytes = data ? gtk_selection_data_get_data_with_length(data, &length) : nullptr;
          std::optional<std::string> out;
          if (bytes != nullptr && length >= 0) out = std::string(reinterpret_cast<const char*>(bytes), length);
          (*answer)(std::move(out));
        },
        new Answer(std::move(answer)));
  });
}

}  // namespace torvane
