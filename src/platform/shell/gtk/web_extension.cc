// The web-process extension. WebKitGTK cannot take over an http host, so every request for
// http://tvasset.localhost/… is sent to the tvasset scheme instead, path and query kept (the
// page and the documents keep the http form of the URL). And it hands the shell's events and
// channel bytes to the bridge's hooks in the page: a batch becomes a Uint8Array with one copy,
// with no script text to lex and no base64 to undo.
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <string>
#include <string_view>

#include "platform/shell/gtk/page_messages.h"

namespace {

constexpr char kWebForm[] = "http://tvasset.localhost/";
constexpr char kSchemeForm[] = "tvasset://localhost/";
constexpr char kContextKey[] = "torvane-page-context";

gboolean on_send_request(WebKitWebPage*, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
  const char* uri = webkit_uri_request_get_uri(request);
  if (uri != nullptr && std::strncmp(uri, kWebForm, sizeof kWebForm - 1) == 0) {
    std::string rewritten = std::string(kSchemeForm) + (uri + sizeof kWebForm - 1);
    webkit_uri_request_set_uri(request, rewritten.c_str());
  }
  return FALSE;  // let the (rewritten) request go on
}

// Calls the bridge's hook `name` of the page's world; a page without the bridge drops the call.
template <class... Args>
void call_hook(JSCContext* context, const char* name, Args... args) {
  JSCValue* global = jsc_context_get_global_object(context);
  JSCValue* hook = jsc_value_object_get_property(global, name);
  if (jsc_value_is_function(hook)) {
    JSCValue* result = jsc_value_function_call(hook, args..., G_TYPE_NONE);
    g_object_unref(result);
  }
  // The hooks catch the listeners' own errors; what is left would only linger in the context.
  jsc_context_clear_exception(context);
  g_object_unref(hook);
  g_object_unref(global);
}

void channel_bytes(JSCContext* context, GVariant* params) {
  guint32 channel = 0;
  GVariant* data = nullptr;
  g_variant_get(params, "(u@ay)", &channel, &data);
  gsize size = 0;
  const void* bytes = g_variant_get_fixed_array(data, &size, 1);
  JSCValue* array = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size);
  if (size > 0) {
    gsize length = 0;
    std::memcpy(jsc_value_typed_array_get_data(array, &length), bytes, size);
  }
  call_hook(context, "__tv_chan", G_TYPE_UINT, channel, JSC_TYPE_VALUE, array);
  g_object_unref(array);
  g_variant_unref(data);
}

void event(JSCContext* context, GVariant* params) {
  const char* name = nullptr;
  const char* payload_json = nullptr;
  g_variant_get(params, "(&s^&ay)", &name, &payload_json);
  JSCValue* payload = jsc_value_new_from_json(context, payload_json);
  if (payload == nullptr) return;
  call_hook(context, "__tv_emit", G_TYPE_STRING, name, JSC_TYPE_VALUE, payload);
  g_object_unref(payload);
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  const std::string_view name = webkit_user_message_get_name(message);
  GVariant* params = webkit_user_message_get_parameters(message);
  const bool is_channel = name == torvane::page_message::kChannelBytes;
  const bool is_release = name == torvane::page_message::kChannelRelease;
  const bool is_event = name == torvane::page_message::kEvent;
  if (!is_channel && !is_release && !is_event) return FALSE;
  auto* context = static_cast<JSCContext*>(g_object_get_data(G_OBJECT(page), kContextKey));
  if (params == nullptr || context == nullptr) return TRUE;
  if (is_channel && g_variant_is_of_type(params, G_VARIANT_TYPE("(uay)"))) {
    channel_bytes(context, params);
  } else if (is_release && g_variant_is_of_type(params, G_VARIANT_TYPE("(u)"))) {
    guint32 channel = 0;
    g_variant_get(params, "(u)", &channel);
    call_hook(context, "__tv_chan_release", G_TYPE_UINT, channel);
  } else if (is_event && g_variant_is_of_type(params, G_VARIANT_TYPE("(say)"))) {
    event(context, params);
  }
  return TRUE;
}

// Each new document of a page's main frame brings its own page world: the messages go there.
void on_window_object_cleared(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  g_object_set_data_full(G_OBJECT(page), kContextKey, webkit_frame_get_js_context(frame), g_object_unref);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
