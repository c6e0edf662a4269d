// Page calls: the bridge's requests on the tvapp scheme and the extension's messages, read,
// parsed and handed to the commands, and their replies.
#include "core/dispatcher.h"
#include "gtk/call_parts.h"
#include "gtk/page_messages.h"
#include "gtk/request_io.h"
#include "gtk/shell_impl.h"
#include "gtk/string_reply.h"
#include "util/json.h"
#include "util/secret_wipe.h"

namespace torvane {
namespace {

bool same_text(std::string_view a, std::string_view b) {
  // Constant time over the key's length: the key is the bridge's only credential.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// A call whose parts' head came in a header (URI-escaped) has it before its body's bytes.
bool take_head_header(PageCall& call, WebKitURISchemeRequest* request) {
  const std::string escaped = header(request, kHeadHeader);
  if (escaped.empty()) return true;
  gchar* unescaped = g_uri_unescape_string(escaped.c_str(), nullptr);
  if (unescaped == nullptr) return false;
  call.head = unescaped;
  g_free(unescaped);
  return true;
}

// The call's argument from its body's text: the bytes themselves, or the JSON's parse tree,
// which the commands read without a generic value built for each of its members. A call in
// parts keeps its long strings as the strings they came as.
Result<Body> parse_body(const PageCall& call, std::string text) {
  if (call.raw) return Body{RawBytes{std::move(text)}};
  if (!call.parts.empty()) return Body{TV_TRY(join_call_parts(std::move(text), call.parts))};
  const std::string_view json = text.empty() ? std::string_view("{}") : std::string_view(text);
  auto tree = call.secret ? json::read_secret_node(json) : json::read_node(json);
  if (call.secret) wipe_secret(text);
  if (!tree) return fail(tree.error().placed_text());
  return Body{std::move(*tree)};
}

// Reads the start of the call's body through `buffer`, which is reused (fresh pages are dear);
// true when that was all of it (at most kSmallBody bytes).
bool read_head(PageCall& call, std::string& buffer) {
  if (!call.body) return true;
  buffer.resize(kSmallBody + 1);
  gsize n = 0;
  const gboolean ok = g_input_stream_read_all(call.body.get(), buffer.data(), buffer.size(), &n, nullptr, nullptr);
  if (call.secret) reserve_secret(call.head, call.head.size() + n);
  call.head.append(buffer.data(), n);
  if (call.secret) wipe_secret(buffer.data(), n);
  return ok && n <= kSmallBody;
}

}  // namespace

void GtkShell::Impl::serve_ipc(WebKitURISchemeRequest* request, const std::string& raw_name) {
  // Only the top frame's bridge knows the key; a page of another origin (a frame of the
  // diagram editor, say) is refused even if it learnt it.
  const std::string origin = header(request, "Origin");
  if (!same_text(header(request, kKeyHeader), key) || (!origin.empty() && origin != kOrigin) ||
      std::string_view(webkit_uri_scheme_request_get_http_method(request)) != "POST") {
    finish_request(request, 403, "application/json", json_text("request refused"));
    return;
  }
  gchar* unescaped = g_uri_unescape_string(raw_name.c_str(), nullptr);
  std::string name = unescaped ? unescaped : raw_name;
  g_free(unescaped);
  PageCall call{std::move(name), adopt_ref(webkit_uri_scheme_request_get_http_body(request)),
                header(request, "Content-Type").starts_with("application/octet-stream"),
                responder_for(request), header(request, kPartsHeader)};
  call.secret = dispatcher != nullptr && dispatcher->is_secret(call.name);
  if (!take_head_header(call, request)) {
    call.responder.send(Reply::failure("malformed call parts"));
    return;
  }
  // A small call is taken here when no earlier one is still being read (order holds); reading
  // and parsing a large body takes time in proportion to its size, so none of that happens
  // here, where the window would stop responding.
  if (intake.idle() && read_head(call, head_buffer)) {
    answer_here(std::move(call));
    return;
  }
  take_call(std::move(call));
}

// On the UI thread, for a call read whole: a task starts from here; any other command runs here.
void GtkShell::Impl::answer_here(PageCall call) {
  // What the reader handed to the UI thread before this call arrived runs first.
  run_queued();
  const Responder responder = call.responder;
  try {
    auto body = parse_body(call, std::move(call.head));
    if (!body) {
      responder.send(Reply::failure(body.error().message));
      return;
    }
    deliver(Invocation{std::move(call.name), std::move(*body), std::move(call.responder)});
  } catch (...) {
    responder.send(Reply::failure(task_failure_text(runtime().next_task_id(), std::current_exception())));
  }
}

// A page call from the extension's message, answered by a reply to it.
void GtkShell::Impl::serve_message(WebKitUserMessage* message) {
  GVariant* params = webkit_user_message_get_parameters(message);
  const char* sent_key = "";
  const char* name = "";
  const char* json = "";
  if (params != nullptr && g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)"))) {
    g_variant_get(params, "(&s&s&s)", &sent_key, &name, &json);
  }
  const Responder responder = responder_for(message);
  // The same refusal as the scheme's: only the bridge of a tvapp page knows the key.
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  if (!same_text(sent_key, key) || uri == nullptr || !std::string_view(uri).starts_with(std::string(kOrigin) + "/")) {
    responder.send(Reply::failure("request refused"));
    return;
  }
  PageCall call{name, nullptr, false, responder, {}, json};
  call.secret = dispatcher != nullptr && dispatcher->is_secret(call.name);
  if (intake.idle() && call.head.size() <= kSmallBody) {
    answer_here(std::move(call));
    return;
  }
  take_call(std::move(call));
}

// The call is kept until its reply, which may come from any thread; it is answered, and its
// reference dropped, on the UI thread.
Responder GtkShell::Impl::responder(std::function<void(Reply, bool)> send) {
  return Responder([this, send = std::move(send)](Reply reply) mutable {
    // Unquoting a long string takes a while: it happens on the replying thread, not the UI's.
    const bool text = reply.kind == Reply::Kind::Json && unquote_json_string(reply.data);
    auto finish = [send, reply = std::move(reply), text]() mutable { send(std::move(reply), text); };
    if (std::this_thread::get_id() != ui_thread) {
      post(std::move(finish));
      return;
    }
    // A reply made on the UI thread goes at once, after what was posted before it (an event
    // the command emitted, say).
    run_queued();
    finish();
  });
}

Responder GtkShell::Impl::responder_for(WebKitURISchemeRequest* request) {
  std::shared_ptr<WebKitURISchemeRequest> held = add_ref(request);
  return responder([held](Reply reply, bool text) {
    switch (reply.kind) {
      case Reply::Kind::Json:
        finish_reply(held.get(), 200, text ? "text/plain; charset=utf-8" : "application/json", std::move(reply.data),
                     reply.secret);
        break;
      case Reply::Kind::Bytes:
        finish_reply(held.get(), 200, "application/octet-stream", std::move(reply.data), reply.secret);
        break;
      case Reply::Kind::Failure:
        finish_reply(held.get(), 400, "application/json", json_text(reply.data), reply.secret);
        break;
    }
  });
}

Responder GtkShell::Impl::responder_for(WebKitUserMessage* message) {
  std::shared_ptr<WebKitUserMessage> held = add_ref(message);
  return responder([held](Reply reply, bool text) {
    page_message::ReplyKind kind = page_message::kFailure;
    switch (reply.kind) {
      case Reply::Kind::Json:
        kind = text ? page_message::kText : page_message::kJson;
        // The extension reads JSON text up to its closing NUL; a secret's text is not left in
        // the buffer that growing lets go of.
        if (!text && reply.secret) reserve_secret(reply.data, reply.data.size() + 1);
        if (!text) reply.data.push_back('\0');
        break;
      case Reply::Kind::Bytes: kind = page_message::kBytes; break;
      case Reply::Kind::Failure: kind = page_message::kFailure; break;
    }
    GVariant* params =
        g_variant_new("(u@ay)", static_cast<guint32>(kind), bytes_variant(std::move(reply.data), reply.secret));
    webkit_user_message_send_reply(held.get(), webkit_user_message_new(page_message::kReply, params));
  });
}

Runtime& GtkShell::Impl::runtime() {
  if (dispatcher != nullptr) return dispatcher->runtime();
  if (!own_runtime) own_runtime.emplace();
  return *own_runtime;
}

// On the UI thread.
void GtkShell::Impl::take_call(PageCall call) {
  if (!intake.push(std::move(call)) || runtime().spawn([this] { read_calls(); })) return;
  // The job that would read the calls did not start: what waits is answered here.
  while (auto refused = intake.next()) refused->responder.send(Reply::failure("the run time refused the task"));
}

// One job reads the calls in their order of arrival, so that commands reach their handlers in
// the order the page sent them.
void GtkShell::Impl::read_calls() {
  while (auto call = intake.next()) {
    const Responder responder = call->responder;
    try {
      route(std::move(*call));
    } catch (...) {
      responder.send(Reply::failure(task_failure_text(runtime().next_task_id(), std::current_exception())));
    }
  }
}

// Off the UI thread: reads the body into its argument value and hands the call on.
void GtkShell::Impl::route(PageCall call) {
  // WebKit's stream reads the request's bytes with plain GIO calls, which any one thread may
  // make; but it holds the request's data, whose last reference must go on the UI thread.
  std::shared_ptr<GInputStream> stream(std::move(call.body));
  std::string text;
  try {
    text = read_stream(stream.get(), std::move(call.head), call.secret);
  } catch (...) {
    post([stream = std::move(stream)] {});
    throw;
  }
  post([stream = std::move(stream)] {});
  auto body = parse_body(call, std::move(text));
  if (!body) {
    call.responder.send(Reply::failure(body.error().message));
    return;
  }
  Invocation invocation{std::move(call.name), std::move(*body), std::move(call.responder)};
  if (dispatcher != nullptr && dispatcher->invoke_off_ui(invocation)) return;
  post([this, invocation = std::move(invocation)]() mutable { deliver(std::move(invocation)); });
}

// On the UI thread, with the body decoded.
void GtkShell::Impl::deliver(Invocation invocation) {
  if (invocation.name == "__alert" || invocation.name == "__confirm") {
    page_dialog(std::move(invocation));
    return;
  }
  Responder fallback = invocation.responder;
  std::string name = invocation.name;
  if (!invoke_handler || !invoke_handler(std::move(invocation))) {
    fallback.send(Reply::failure(command_not_found_text(name)));
  }
}

}  // namespace torvane
