// The desktop clipboard: text, the targets on offer and one target's bytes. Every read is
// asked without waiting, and answered when the owner answers or, when it has not within
// kClipboardBound, as `Silent`; on X11 each piece a large transfer brings counts as an answer
// and starts the bound again, so such a transfer goes on while its bytes keep coming.
// On Wayland the compositor decides whether a write takes the clipboard (it wants a recent
// input of ours), and says so only by sending the selection back: a write offers a mark of its
// own beside the text and counts as placed once the compositor's offer carries that mark.
// Reads there ask the compositor's offer itself, never GTK's memory of what it offered.
#include "gtk/shell_impl.h"

#include <gdk/gdkwayland.h>

#include <algorithm>
#include <cstring>

#include "platform/random/random.h"
#include "util/hex.h"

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

bool on_wayland() { return GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default()); }

// The text of a write, held by GTK until another owner takes the clipboard; the mark is the
// target that tells the write's own offer from any other.
struct OfferedText {
  std::string text;
};
constexpr guint kTextInfo = 0;
constexpr guint kMarkInfo = 1;

void give_text(GtkClipboard*, GtkSelectionData* data, guint info, gpointer owner) {
  if (info == kMarkInfo) {
    gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8, reinterpret_cast<const guchar*>(""), 0);
    return;
  }
  const auto* offered = static_cast<const OfferedText*>(owner);
  gtk_selection_data_set_text(data, offered->text.data(), static_cast<gint>(offered->text.size()));
}

void drop_text(GtkClipboard*, gpointer owner) { delete static_cast<OfferedText*>(owner); }

// The text targets a read takes, best first.
constexpr const char* kTextTargets[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "TEXT", "STRING"};

using OfferDone = std::function<void(std::optional<std::string> bytes)>;
constexpr char kOfferDone[] = "torvane-offer-done";
constexpr guint kRequestorSeconds = 60;

// Asks the compositor's current offer for `target` with a requestor of its own (GDK keeps one
// conversion per requestor); `done` gets the bytes, or none when the offer lacks the target or
// there is no offer.
void convert_offer(GdkAtom target, OfferDone done) {
  GtkWidget* requestor = gtk_invisible_new();
  gtk_widget_realize(requestor);
  g_object_set_data_full(G_OBJECT(requestor), kOfferDone, new OfferDone(std::move(done)),
                         +[](gpointer data) { delete static_cast<OfferDone*>(data); });
  g_signal_connect(requestor, "selection-notify-event",
                   G_CALLBACK(+[](GtkWidget* widget, GdkEventSelection* event, gpointer) -> gboolean {
                     std::optional<std::string> bytes;
                     if (event->property != GDK_NONE) {
                       guchar* data = nullptr;
                       GdkAtom type = GDK_NONE;
                       gint format = 0;
                       const gint length = gdk_selection_property_get(gtk_widget_get_window(widget), &data, &type, &format);
                       if (data != nullptr) bytes = std::string(reinterpret_cast<const char*>(data), std::max(length, 0));
                       g_free(data);
                     }
                     std::unique_ptr<OfferDone> answer(static_cast<OfferDone*>(g_object_steal_data(G_OBJECT(widget), kOfferDone)));
                     gtk_widget_destroy(widget);
                     if (answer) (*answer)(std::move(bytes));
                     return TRUE;
                   }),
                   nullptr);
  // An owner that never answers leaves the requestor waiting: it goes after a while (the read
  // itself was answered `Silent` long before).
  g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, kRequestorSeconds,
                             +[](gpointer data) -> gboolean {
                               auto* widget = static_cast<GtkWidget*>(data);
                               if (auto* left = static_cast<OfferDone*>(g_object_steal_data(G_OBJECT(widget), kOfferDone))) {
                                 delete left;
                                 gtk_widget_destroy(widget);
                               }
                               return G_SOURCE_REMOVE;
                             },
                             g_object_ref(requestor), g_object_unref);
  gdk_selection_convert(gtk_widget_get_window(requestor), GDK_SELECTION_CLIPBOARD, target, GDK_CURRENT_TIME);
}

// The names of the targets the compositor's offer holds (GDK hands them over as its atoms).
void offered_targets(std::function<void(std::vector<std::string>)> done) {
  convert_offer(gdk_atom_intern_static_string("TARGETS"), [done = std::move(done)](std::optional<std::string> bytes) {
    std::vector<std::string> names;
    const std::size_t count = bytes ? bytes->size() / sizeof(GdkAtom) : 0;
    for (std::size_t i = 0; i < count; ++i) {
      GdkAtom atom = GDK_NONE;
      std::memcpy(&atom, bytes->data() + i * sizeof(GdkAtom), sizeof atom);
      gchar* name = gdk_atom_name(atom);
      if (name != nullptr) names.emplace_back(name);
      g_free(name);
    }
    done(std::move(names));
  });
}

// Looks, a few times within the bound, whether the compositor's offer carries `mark`; `seen`
// gets true once it does (the bound's end answers the write otherwise).
struct MarkWatch {
  std::weak_ptr<ClipboardReads> reads;
  std::string mark;
  std::function<void(bool)> seen;
  int looks_left = 0;
  bool asking = false;
};
constexpr auto kMarkLook = std::chrono::milliseconds(20);

gboolean look_for_mark(gpointer data) {
  const auto& watch = *static_cast<std::shared_ptr<MarkWatch>*>(data);
  if (watch->reads.expired() || watch->looks_left <= 0) return G_SOURCE_REMOVE;
  if (watch->asking) return G_SOURCE_CONTINUE;
  --watch->looks_left;
  watch->asking = true;
  offered_targets([watch](std::vector<std::string> names) {
    watch->asking = false;
    if (watch->looks_left < 0 || std::find(names.begin(), names.end(), watch->mark) == names.end()) return;
    watch->looks_left = -1;  // seen: no more looks, and no second answer
    watch->seen(true);
  });
  return G_SOURCE_CONTINUE;
}

void watch_for_mark(std::shared_ptr<MarkWatch> watch) {
  watch->looks_left = static_cast<int>(kClipboardBound / kMarkLook) + 1;
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(kMarkLook.count()), look_for_mark,
                     new std::shared_ptr<MarkWatch>(std::move(watch)),
                     +[](gpointer data) { delete static_cast<std::shared_ptr<MarkWatch>*>(data); });
}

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

bool seat_has_keyboard(GdkDisplay* display) {
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  return seat != nullptr && (gdk_seat_get_capabilities(seat) & GDK_SEAT_CAPABILITY_KEYBOARD) != 0;
}

void GtkShell::set_text(std::string text, PlacedDone placed) {
  const bool wayland = on_wayland();
  // Without a seat GTK's Wayland selection call dereferences the missing seat: no write, but
  // no crash either.
  if (wayland && !seat_has_keyboard(gdk_display_get_default())) return placed(false);
  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(targets, kTextInfo);
  std::string mark;
  if (wayland) {
    mark = "application/x-torvane-write-" + hex_encode(random_bytes(8));
    gtk_target_list_add(targets, gdk_atom_intern(mark.c_str(), FALSE), 0, kMarkInfo);
  }
  gint count = 0;
  GtkTargetEntry* entries = gtk_target_table_new_from_list(targets, &count);
  gtk_target_list_unref(targets);
  // Only takes the selection. No store for a clipboard manager here: that waits for the
  // manager in a loop of its own; GTK hands the text over when the loop ends.
  auto* offered = new OfferedText{std::move(text)};
  const gboolean taken = gtk_clipboard_set_with_data(system_clipboard(), entries, static_cast<guint>(count), give_text,
                                                     drop_text, offered);
  gtk_target_table_free(entries, count);
  if (!taken) {
    delete offered;
    return placed(false);
  }
  if (!wayland) return placed(true);
  start_read<bool>(
      impl_->clipboard_reads,
      [placed = std::move(placed)](Clipboard::Read<bool> seen) { placed(seen.owner == Owner::Answered && seen.value); },
      [reads = std::weak_ptr<ClipboardReads>(impl_->clipboard_reads), mark = std::move(mark)](auto answer) {
        watch_for_mark(std::make_shared<MarkWatch>(MarkWatch{reads, mark, std::move(answer)}));
      });
}

void GtkShell::read_text(TextDone done) {
  if (on_wayland()) {
    start_read<std::optional<std::string>>(impl_->clipboard_reads, std::move(done), [](auto answer) {
      offered_targets([answer](const std::vector<std::string>& names) {
        for (const char* target : kTextTargets) {
          if (std::find(names.begin(), names.end(), target) == names.end()) continue;
          convert_offer(gdk_atom_intern(target, FALSE), answer);
          return;
        }
        answer(std::nullopt);
      });
    });
    return;
  }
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
  if (on_wayland()) {
    start_read<std::vector<std::string>>(impl_->clipboard_reads, std::move(done),
                                         [](auto answer) { offered_targets(answer); });
    return;
  }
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
  if (on_wayland()) {
    start_read<std::optional<std::string>>(impl_->clipboard_reads, std::move(done),
                                           [atom](auto answer) { convert_offer(atom, answer); });
    return;
  }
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
