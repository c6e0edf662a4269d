/*
 * Builds the JavaScript that gives the page `window.__TORVANE__` with invoke, listen and Channel.
 * An invoke leaves through `__tv_call` when it is small and no request is out, otherwise as a POST
 * to the app's own scheme with the key in a header. A POST's answer becomes bytes, text or JSON by
 * its content type, and a status other than 200 rejects with the parsed JSON. In the other
 * direction `__tv_emit` and `__tv_chan` deliver to the listeners and channels held in two maps
 * inside the closure, where a channel stays until `__tv_chan_release` drops it.
 */
#include "gtk/bridge_script.h"

namespace torvane {
namespace {

// The layout `split` writes has to match what join_call_parts reads: the head's length in bytes,
// then key=size for each long string in body order. For {id: 7, a: A, b: B} with 70000 and 80000
// ASCII characters, the head {"id":7} is 8 bytes, the layout 8;a=70000;b=80000 and the body 150008
// bytes. With A alone it is 8;a=*, the head going in a header. Strings with lone surrogates stay
// in the JSON, since UTF-8 encoding would replace them. `invoke` must reach post or fetch without
// an await before it, or calls could leave out of order.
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

  // Long string arguments of a plain object go as their own UTF-8 bytes after the JSON of the
  // others: escaping and scanning them as JSON would cost more than the transfer itself.
  const kLongString = 1 << 16;
  const kHeadInHeader = 4096;
  function split(args) {
    if (args === null || typeof args !== "object" || Object.getPrototypeOf(args) !== Object.prototype ||
        typeof args.toJSON === "function") return null;
    const keys = Object.keys(args);
    const long = keys.filter((k) => typeof args[k] === "string" && args[k].length >= kLongString &&
                                    args[k].isWellFormed());
    if (long.length === 0) return null;
    const rest = {};
    for (const k of keys) if (!long.includes(k)) rest[k] = args[k];
    const encoder = new TextEncoder();
    const head = JSON.stringify(rest);
    // One long string is the body itself, the JSON of the others in a header: the browser
    // writes a string body out as UTF-8 faster than the page can encode and copy it.
    if (long.length === 1 && head.length <= kHeadInHeader) {
      return {body: args[long[0]], head: encodeURIComponent(head),
              layout: encoder.encode(head).length + ";" + encodeURIComponent(long[0]) + "=*"};
    }
    // One array of bytes: WebKit cannot hand a Blob body to the scheme handler.
    const pieces = [encoder.encode(head)].concat(long.map((k) => encoder.encode(args[k])));
    const body = new Uint8Array(pieces.reduce((size, piece) => size + piece.length, 0));
    let at = 0;
    for (const piece of pieces) {
      body.set(piece, at);
      at += piece.length;
    }
    const layout = [pieces[0].length].concat(long.map((k, i) => encodeURIComponent(k) + "=" + pieces[i + 1].length));
    return {body, layout: layout.join(";")};
  }

  // The extension's call function: a small call goes as a message, which costs less than a
  // request. Calls reach the shell in the order they were made: one goes as a message only when
  // no request is still out, as a request might reach the shell after a message sent later.
  const post = window.__tv_call;
  const kSmallCall = 1 << 16;
  let requests = 0;

  async function request(cmd, headers, body) {
    requests++;
    let response;
    try {
      response = await fetch("tvapp://localhost/__ipc/" + encodeURIComponent(cmd), {
        method: "POST", headers, body,
      });
    } finally {
      requests--;
    }
    const kind = response.headers.get("Content-Type") || "";
    if (response.status === 200) {
      if (kind.startsWith("application/octet-stream")) return new Uint8Array(await response.arrayBuffer());
      // A reply that is one string comes as its text, not as a JSON literal to parse again.
      if (kind.startsWith("text/plain")) return await response.text();
      return await response.json();
    }
    throw await response.json();
  }

  async function invoke(cmd, args) {
    const headers = {"X-Torvane-Key": key};
    if (args instanceof Uint8Array || args instanceof ArrayBuffer) {
      headers["Content-Type"] = "application/octet-stream";
      return request(cmd, headers, args);
    }
    headers["Content-Type"] = "application/json";
    const parts = split(args);
    if (parts) {
      headers["X-Torvane-Parts"] = parts.layout;
      if (parts.head !== undefined) headers["X-Torvane-Head"] = parts.head;
      return request(cmd, headers, parts.body);
    }
    const json = JSON.stringify(args === undefined ? {} : args) ?? "{}";
    const name = String(cmd);
    if (typeof post === "function" && requests === 0 && json.length <= kSmallCall && name.isWellFormed()) {
      return new Promise((resolve, reject) => post(key, name, json, resolve, reject));
    }
    return request(cmd, headers, json);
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
  // The web process's extension calls this with each batch as a Uint8Array of its own.
  Object.defineProperty(window, "__tv_chan", {value: (id, bytes) => {
    const channel = channels.get(id);
    if (!channel || !channel.onmessage) return;
    channel.onmessage(bytes);
  }});
  Object.defineProperty(window, "__tv_chan_release", {value: (id) => { channels.delete(id); }});
  Object.defineProperty(window, "__TORVANE__", {value: Object.freeze({invoke, listen, Channel})});

  window.alert = (text) => { invoke("__alert", {text: String(text === undefined ? "" : text)}); };
  window.confirm = (text) => invoke("__confirm", {text: String(text === undefined ? "" : text)});
})();)JS";

}  // namespace

// The key lands inside a double-quoted JavaScript literal without escaping, so it must hold no
// quote, backslash or line break.
std::string bridge_script(std::string_view key) {
  std::string script(kScript);
  // 5 is the length of the marker, which the script has to keep: without it find gives npos and
  // replace throws std::out_of_range. It stands there once, so replacing the first match is
  // enough.
  script.replace(script.find("@KEY@"), 5, key);
  return script;
}

}  // namespace torvane
