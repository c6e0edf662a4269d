// The agent's note routes and If-Match, driven by Node's own fetch (undici, a kept-alive pool).
// Usage: node node_if_match.mjs PORT TOKEN. Prints one line per check and exits 1 when any failed.
import { attempt, check, finish } from '../../../support/client_checks.mjs';

const [port, token] = process.argv.slice(2);
const base = `http://127.0.0.1:${port}/etapi`;
const auth = { Authorization: `Bearer ${token}` };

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
finish();
