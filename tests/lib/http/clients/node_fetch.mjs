// The HTTP server's test routes driven by Node's own fetch (undici, a kept-alive pool). Usage:
// node node_fetch.mjs PORT TOKEN. Prints one line per check and exits 1 when any failed.
import { attempt, check, finish } from '../../../support/client_checks.mjs';

const [port, token] = process.argv.slice(2);
const base = `http://127.0.0.1:${port}/api`;
const auth = { Authorization: `Bearer ${token}` };

const big = Buffer.concat([Buffer.from('{"title":"big","content":"'), Buffer.alloc(20 * 1024 * 1024, 'x'), Buffer.from('"}')]);

await attempt('fetch: HEAD refusal, then a GET', async () => {
  const head = await fetch(`${base}/info`, { method: 'HEAD' });
  const get = await fetch(`${base}/info`, { headers: auth });
  const info = await get.json();
  check('fetch: HEAD refusal, then a GET', head.status === 401 && get.status === 200 && info.name === 'test server',
        `${head.status} ${get.status}`);
});
await attempt('fetch: an upload over the limit with a length gets its 400', async () => {
  const r = await fetch(`${base}/items`, { method: 'POST', body: big, headers: { ...auth, 'Content-Type': 'application/json' } });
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
  const r = await fetch(`${base}/items`, {
    method: 'POST', body: stream, duplex: 'half', headers: { ...auth, 'Content-Type': 'application/json' },
  });
  const body = await r.json();
  check('fetch: an upload over the limit chunked gets its 400', r.status === 400 && body.code === 'invalid', r.status);
});
await attempt('fetch: a body within the limit after them', async () => {
  const r = await fetch(`${base}/items`, { method: 'POST', body: '{"title":"n"}', headers: { ...auth, 'Content-Type': 'application/json' } });
  const body = await r.json();
  check('fetch: a body within the limit after them', r.status === 201 && body.title === 'n', r.status);
});
finish();
