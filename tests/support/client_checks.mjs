// What the scripts that drive a server through Node's fetch share: a line for each check ("ok"
// or "FAIL" and its name), and an exit code that is 1 when any failed.
let failed = 0;

export function check(name, ok, detail = '') {
  console.log((ok ? 'ok   ' : 'FAIL ') + name + (ok ? '' : `: ${detail}`));
  if (!ok) failed += 1;
}

// Runs `body`; a request that throws is a failed check of that name.
export async function attempt(name, body) {
  try {
    await body();
  } catch (error) {
    check(name, false, String(error?.cause ?? error));
  }
}

export function finish() {
  process.exit(failed ? 1 : 0);
}
