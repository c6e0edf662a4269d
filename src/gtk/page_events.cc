// Events, channel bytes and channel releases to the page, as messages to its extension.
#include "gtk/page_messages.h"
#include "gtk/request_io.h"
#include "gtk/shell_impl.h"

namespace torvane {

// Hands a message to the page's extension on the UI thread. Events, channel bytes and releases
// all take this one queue and this one path, so their order holds across the three.
void GtkShell::Impl::send_to_page(const char* name, GVariant* params) {
  std::shared_ptr<GVariant> held(g_variant_ref_sink(params), g_variant_unref);
  post([this, name, held = std::move(held)] {
    // Checked again here: another document may have come between the send and this turn.
    if (view == nullptr || !app_page_shown.load()) return;
    webkit_web_view_send_message_to_page(view, webkit_user_message_new(name, held.get()), nullptr, nullptr, nullptr);
  });
}

bool GtkShell::emit(std::string_view event, std::string payload_json) {
  if (!is_valid_event_name(event) || !impl_->app_page_shown.load()) return false;
  impl_->send_to_page(page_message::kEvent,
                      g_variant_new("(s^ay)", std::string(event).c_str(), payload_json.c_str()));
  return true;
}

bool GtkShell::channel_send(std::uint32_t channel, std::string bytes) {
  if (!impl_->app_page_shown.load()) return false;
  // The message keeps the batch's own buffer: the bytes are copied only on their way out.
  impl_->send_to_page(page_message::kChannelBytes, g_variant_new("(u@ay)", channel, bytes_variant(std::move(bytes))));
  return true;
}

void GtkShell::channel_release(std::uint32_t channel) {
  impl_->send_to_page(page_message::kChannelRelease, g_variant_new("(u)", channel));
}

}  // namespace torvane
