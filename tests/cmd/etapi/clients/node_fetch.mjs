// The agent server driven by Node's own fetch (undici, a kept-alive pool). Usage:
// node node_fetch.mjs PORT TOKEN. Prints one line per check and exits 1 when any failed.
const [port, token] = process.argv.slice(2);
const base = `http://127.0.0.1:${port}/etapi`;
const auth = { Authorization: `Bearer ${token}` };
let failed = 0;
function check(name, ok, detail = '') {
  console.log((ok ? 'ok   ' : 'FAIL ') + name + (ok ? '' : `: ${detail}`));
  if (!ok) failed += 1;
}
async function attempt(name, body) {
  try {
    await body();
  } catch (error) {
    check(name, false, String(error?.cause ?? error));
  }
}

const big = Buffer.concat([Buffer.from('{"title":"big","content":"'), Buffer.alloc(20 * 1024 * 1024, 'x'), Buffer.from('"}')]);

await attempt('fetch: HEAD refusal, then a GET', async () => {
  const head = await fetch(`${base}/app-info`, { method: 'HEAD' });
  const get = await fetch(`${base}/app-info`, { headers: auth });
  const info = await get.json();
  check('fetch: HEAD refusal, then a GET', head.status === 401 && get.status === 200 && 'api_version' in info,
        `${head.status} ${get.status}`);
});
await attempt('fetch: an upload over the limit with a length gets its 400', async () => {
  const r = await fetch(`${base}/notes`, { method: 'POST', body: big, headers: { ...auth, 'Content-Type': 'application/json' } });
  const body = await r.json();
  check('fetch: an upload over the limit with a length gets its 400', r.status === 400 && body.code === 'invalid', r.status);
});
await attempt('fetch: an upload over the limit chunked gets its 400', async () => {
  let at = 0;
  const stream = new ReadableStream({
    pull(controller) {
      if (at >= big.length) return controller.close();
      controller.enqueue(big.subarray(at, at + 65536));
      at += 65536;
    },
  });
  const r = await fetch(`${base}/notes`, {
    method: 'POST', body: stream, duplex: 'half', headers: { ...auth, 'Content-Type': 'application/json' },
  });
  const body = await r.json();
  check('fetch: an upload over the limit chunked gets its 400', r.status === 400 && body.code === 'invalid', r.status);
});
await attempt('fetch: If-Match', async () => {
  const made = await fetch(`${base}/notes`, { method: 'POST', body: JSON.stringify({ title: 'n', content: 'one' }),
                                              headers: { ...auth, 'Content-Type': 'application/json' } });
  const { id } = await made.json();
  const tag = (await fetch(`${base}/notes/${id}`, { headers: auth })).headers.get('etag');
  const put = (ifMatch, content) => fetch(`${base}/notes/${id}`, {
    method: 'PUT', body: JSON.stringify({ content }), headers: { ...auth, 'Content-Type': 'application/json', 'If-Match': ifMatch },
  });
  const first = await put(tag, 'two');
  const second = await put(tag, 'three');
  const error = await second.json();
  const now = await (await fetch(`${base}/notes/${id}`, { headers: auth })).json();
  check('fetch: the current tag writes, the stale one is 412 and changes nothing',
        first.status === 200 && second.status === 412 && error.code === 'precondition_failed' && now.content === 'two',
        `${first.status} ${second.status} ${now.content}`);
});
process.exit(failed ? 1 : 0);
