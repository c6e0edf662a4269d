// Where the window may go. The main frame stays on the app's own origin, whoever starts a
// navigation away (a link, a script's location change, a meta refresh or a form in a rendered
// document, a redirect), and no page opens a window: a refused navigation changes nothing, the
// app's page stays as it was. And the shell knows whether the document the main frame shows is
// the app's, which is the only one it sends events and channel bytes to.
#include <string>

#include "gtk/page_messages.h"
#include "gtk/shell_impl.h"

namespace torvane {
namespace {

using page_message::is_app_document;

// The frames the content-security policy lets the app's page hold (its frame-src). Only a
// subframe may show one: the check of the main frame's response below refuses it there.
bool frame_source(const char* uri) {
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return false;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  bool allowed = false;
  if (scheme != nullptr && host != nullptr && g_uri_get_userinfo(parsed) == nullptr &&
      g_ascii_strcasecmp(scheme, "https") == 0) {
    gchar* lower = g_ascii_strdown(host, -1);
    allowed = std::string_view(lower).ends_with(".diagrams.net");
    g_free(lower);
  }
  g_uri_unref(parsed);
  return allowed;
}

bool navigation_allowed(const char* uri) {
  if (uri == nullptr) return false;
  // A srcdoc frame holds its parent's markup; it is never a main frame's document.
  return is_app_document(uri) || frame_source(uri) || std::string_view(uri) == "about:srcdoc";
}

gboolean refuse(WebKitPolicyDecision* decision) {
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      // Asked before the request is sent, for the main frame and subframes alike, and again
      // for each redirect.
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      if (navigation_allowed(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)))) return FALSE;
      return refuse(decision);
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      return refuse(decision);
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
      const char* uri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response));
      if (uri != nullptr && is_app_document(uri)) return FALSE;
      return refuse(decision);
    }
    default:
      return FALSE;
  }
}

}  // namespace

void GtkShell::Impl::watch_navigation() {
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  // A page's window.open, even one the policy lets through, gets no window.
  g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                     if (event != WEBKIT_LOAD_COMMITTED) return;
                     const char* uri = webkit_web_view_get_uri(view);
                     static_cast<Impl*>(data)->app_page_shown.store(uri != nullptr && is_app_document(uri));
                   }),
                   this);
}

}  // namespace torvane
