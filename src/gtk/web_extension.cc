// The web-process extension. WebKitGTK cannot take over an http host, so every request for
// http://tvasset.localhost/… is sent to the tvasset scheme instead, path and query kept (the
// page and the documents keep the http form of the URL). And it hands the shell's events and
// channel bytes to the bridge's hooks in the page: a batch becomes a Uint8Array with one copy,
// with no script text to lex and no base64 to undo, and only while the main frame shows a
// document of the app's own origin, checked at each delivery. And it carries the bridge's
// small calls to the shell as messages, turning each reply into the value the page gets.
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "gtk/page_messages.h"

namespace {

constexpr char kWebForm[] = "http://tvasset.localhost/";
constexpr char kSchemeForm[] = "tvasset://localhost/";
constexpr char kContextKey[] = "torvane-page-context";
constexpr char kMainFrameKey[] = "torvane-main-frame";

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

// Whether the frame's committed document is one of the app's own.
bool shows_app_document(WebKitFrame* frame) {
  const char* uri = frame != nullptr ? webkit_frame_get_uri(frame) : nullptr;
  return uri != nullptr && torvane::page_message::is_app_document(uri);
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  const std::string_view name = webkit_user_message_get_name(message);
  GVariant* params = webkit_user_message_get_parameters(message);
  const bool is_channel = name == torvane::page_message::kChannelBytes;
  const bool is_release = name == torvane::page_message::kChannelRelease;
  const bool is_event = name == torvane::page_message::kEvent;
  if (!is_channel && !is_release && !is_event) return FALSE;
  // Checked at every delivery: the shell sent the message to the app's page, but another
  // document may have taken the main frame since, and it gets nothing.
  auto* frame = static_cast<WebKitFrame*>(g_object_get_data(G_OBJECT(page), kMainFrameKey));
  if (!shows_app_document(frame)) return TRUE;
  auto* context = static_cast<JSCContext*>(g_object_get_data(G_OBJECT(page), kContextKey));
  if (params == nullptr || context == nullptr) return TRUE;
  // Only the context of the document shown now: one kept from an earlier document is not it.
  JSCContext* current = webkit_frame_get_js_context(frame);
  const bool same = current == context;
  g_object_unref(current);
  if (!same) return TRUE;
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

// A call waiting for its reply holds the promise's two ends.
struct PendingCall {
  JSCContext* context;
  JSCValue* resolve;
  JSCValue* reject;
  ~PendingCall() {
    g_object_unref(reject);
    g_object_unref(resolve);
    g_object_unref(context);
  }
};

JSCValue* new_string(JSCContext* context, const char* data, gsize size) {
  GBytes* bytes = g_bytes_new_static(data, size);
  JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
  g_bytes_unref(bytes);
  return value;
}

// The reply's value as the fetch of the same call would have given it.
JSCValue* reply_value(JSCContext* context, unsigned kind, const char* data, gsize size) {
  switch (kind) {
    case torvane::page_message::kJson: return jsc_value_new_from_json(context, data);
    case torvane::page_message::kText:
    case torvane::page_message::kFailure: return new_string(context, data, size);
    case torvane::page_message::kBytes: {
      JSCValue* array = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size);
      gsize length = 0;
      if (size > 0) std::memcpy(jsc_value_typed_array_get_data(array, &length), data, size);
      return array;
    }
    default: return nullptr;
  }
}

void settle(const PendingCall& pending, bool ok, JSCValue* value) {
  JSCValue* result = jsc_value_function_call(ok ? pending.resolve : pending.reject, JSC_TYPE_VALUE, value, G_TYPE_NONE);
  if (result != nullptr) g_object_unref(result);
  jsc_context_clear_exception(pending.context);
}

void on_reply(GObject* page, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingCall> pending(static_cast<PendingCall*>(data));
  GError* error = nullptr;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(page), result, &error);
  GVariant* params = reply ? webkit_user_message_get_parameters(reply) : nullptr;
  JSCValue* value = nullptr;
  bool ok = false;
  if (params != nullptr && g_variant_is_of_type(params, G_VARIANT_TYPE("(uay)"))) {
    guint32 kind = 0;
    GVariant* bytes = nullptr;
    g_variant_get(params, "(u@ay)", &kind, &bytes);
    gsize size = 0;
    const auto* text = static_cast<const char*>(g_variant_get_fixed_array(bytes, &size, 1));
    if (kind == torvane::page_message::kJson && (size == 0 || text[size - 1] != '\0')) kind = ~0u;
    value = reply_value(pending->context, kind, text, size);
    ok = kind != torvane::page_message::kFailure;
    g_variant_unref(bytes);
  }
  if (value == nullptr) {
    const std::string text = error ? error->message : "the shell sent no reply";
    value = jsc_value_new_string(pending->context, text.c_str());
    ok = false;
  }
  g_clear_error(&error);
  if (reply != nullptr) g_object_unref(reply);
  settle(*pending, ok, value);
  g_object_unref(value);
}

// The bridge's call: sent at once, so it reaches the shell before any request the page starts
// after it.
void call(const char* key, const char* name, const char* json, JSCValue* resolve, JSCValue* reject, gpointer page) {
  auto* pending = new PendingCall{JSC_CONTEXT(g_object_ref(jsc_context_get_current())),
                                  JSC_VALUE(g_object_ref(resolve)), JSC_VALUE(g_object_ref(reject))};
  // GVariant strings must be UTF-8: the bridge sends only well-formed ones; anything else is
  // refused here rather than let through.
  if (!g_utf8_validate(key, -1, nullptr) || !g_utf8_validate(name, -1, nullptr) || !g_utf8_validate(json, -1, nullptr)) {
    JSCValue* value = jsc_value_new_string(pending->context, "the call's text is not UTF-8");
    settle(*pending, false, value);
    g_object_unref(value);
    delete pending;
    return;
  }
  WebKitUserMessage* message =
      webkit_user_message_new(torvane::page_message::kCall, g_variant_new("(sss)", key, name, json));
  webkit_web_page_send_message_to_view(WEBKIT_WEB_PAGE(page), message, nullptr, on_reply, pending);
}

// Each new document of a page's main frame brings its own page world: the messages go there,
// and the bridge finds its call function there, one the page cannot replace.
void on_window_object_cleared(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  JSCContext* context = webkit_frame_get_js_context(frame);
  g_object_set_data_full(G_OBJECT(page), kContextKey, context, g_object_unref);
  g_object_set_data_full(G_OBJECT(page), kMainFrameKey, g_object_ref(frame), g_object_unref);
  JSCValue* function = jsc_value_new_function(context, torvane::page_message::kCallFunction, G_CALLBACK(call), page,
                                              nullptr, G_TYPE_NONE, 5, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING,
                                              JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  JSCValue* global = jsc_context_get_global_object(context);
  jsc_value_object_define_property_data(global, torvane::page_message::kCallFunction, JSCValuePropertyFlags(0),
                                        function);
  g_object_unref(global);
  g_object_unref(function);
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
