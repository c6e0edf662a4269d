/*
 * Builds the JavaScript that links a page to the program, with the caller's key filled in. Page
 * calls leave through invoke as POST requests with the key in a header; a 200 returns JSON or
 * bytes, and another status throws the parsed JSON. In the other direction, __tv_emit calls the
 * listeners of an event name and __tv_chan passes decoded base64 to a channel by id.
 */
#include "platform/shell/gtk/bridge_script.h"

namespace torvane {
namespace {

// A Channel among invoke's arguments is serialised by toJSON as text such as "__CHANNEL__:1",
// which carries its id across. It stays in the map until __tv_chan_release, and bytes arriving
// before onmessage is set are dropped. window.confirm returns a promise here, so a page has to
// await it.
constexpr std::string_view kScript = R"JS((() => {
  const key = "@KEY@";
  const listeners = new Map();
  const channels = new Map();
  let nextChannel = 1;

  class Channel {
    constructor() {
      this.id = nextChannel++;
      this.onmessage = null;
      channels.set(this.id, this);
    }
    toJSON() { return "__CHANNEL__:" + this.id; }
  }

  async function invoke(cmd, args) {
    let body, type;
    if (args instanceof Uint8Array || args instanceof ArrayBuffer) {
      body = args;
      type = "application/octet-stream";
    } else {
      body = JSON.stringify(args === undefined ? {} : args);
      type = "application/json";
    }
    const response = await fetch("tvapp://localhost/__ipc/" + encodeURIComponent(cmd), {
      method: "POST", headers: {"Content-Type": type, "X-Torvane-Key": key}, body,
    });
    const kind = response.headers.get("Content-Type") || "";
    if (response.status === 200) {
      if (kind.startsWith("application/octet-stream")) return new Uint8Array(await response.arrayBuffer());
      return await response.json();
    }
    throw await response.json();
  }

  function listen(name, callback) {
    if (!listeners.has(name)) listeners.set(name, new Set());
    const entry = (payload) => callback({event: name, payload});
    listeners.get(name).add(entry);
    return () => listeners.get(name).delete(entry);
  }

  Object.defineProperty(window, "__tv_emit", {value: (name, payload) => {
    for (const callback of Array.from(listeners.get(name) || [])) {
      try { callback(payload); } catch (error) { console.error(error); }
    }
  }});
  Object.defineProperty(window, "__tv_chan", {value: (id, base64) => {
    const channel = channels.get(id);
    if (!channel || !channel.onmessage) return;
    const text = atob(base64);
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
    channel.onmessage(bytes);
  }});
  Object.defineProperty(window, "__tv_chan_release", {value: (id) => { channels.delete(id); }});
  Object.defineProperty(window, "__TORVANE__", {value: Object.freeze({invoke, listen, Channel})});

  window.alert = (text) => { invoke("__alert", {text: String(text === undefined ? "" : text)}); };
  window.confirm = (text) => invoke("__confirm", {text: String(text === undefined ? "" : text)});
})();)JS";

}  // namespace

std::string bridge_script(std::string_view key) {
  std::string script(kScript);
  // The 5 is the placeholder's length. The key lands unescaped inside a quoted string, so it must
  // hold no quote, backslash or line break.
  script.replace(script.find("@KEY@"), 5, key);
  return script;
}

}  // namespace torvane
