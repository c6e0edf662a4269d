// The page's own path, each measure beside the fastest thing the page can do on its own scheme.
// Packed in place of ui/ only by the TORVANE_BENCH_PAGE build option; bench/page_bench.py runs
// it and prints the table. Every figure is the median of five rounds unless it says otherwise.
const api = window.__TORVANE__;

async function measure(config) {
  const ROUNDS = 5;
  const out = {};
  const log = (text) => { document.getElementById("log").textContent += "\n" + text; };
  const median = (values) => { const s = [...values].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };

  // A call takes about a clock tick, so each sample times a run of calls back to back.
  async function per_call_us(call) {
    const samples = [];
    for (let i = 0; i < 5; i++) await call();
    for (let s = 0; s < 40 * ROUNDS; s++) {
      const start = performance.now();
      for (let i = 0; i < 25; i++) await call();
      samples.push((performance.now() - start) * 1000 / 25);
    }
    return median(samples);
  }
  async function rounds_ms(run) {
    const times = [];
    for (let i = 0; i < ROUNDS; i++) {
      const start = performance.now();
      await run(i);
      times.push(performance.now() - start);
    }
    return median(times);
  }
  async function fetch_stream_mbs(path, size) {
    const rates = [];
    for (let i = 0; i < ROUNDS; i++) {
      const start = performance.now();
      const reader = (await fetch(path)).body.getReader();
      let got = 0;
      for (;;) {
        const {done, value} = await reader.read();
        if (done) break;
        got += value.length;
      }
      if (got !== size) throw new Error(`${path}: ${got} bytes, expected ${size}`);
      rates.push(size / 1e6 / ((performance.now() - start) / 1000));
    }
    return median(rates);
  }

  out.round_trip = {
    ours: await per_call_us(() => api.invoke("about_info", {})),
    peer: await per_call_us(async () => (await fetch("/tiny.txt")).text()),
  };
  log("round trip " + JSON.stringify(out.round_trip));

  let text = "";
  out.read_file = {
    ours: await rounds_ms(async () => { text = await api.invoke("read_file", {path: config.text_file}); }),
    peer: await rounds_ms(async () => { await (await fetch("/text50.txt")).text(); }),
  };
  if (text.length !== config.text_size) throw new Error(`read_file: ${text.length} characters`);
  log("read_file " + JSON.stringify(out.read_file));

  out.write_file = {
    ours: await rounds_ms(() => api.invoke("write_file", {path: config.write_file, content: text})),
    peer: await rounds_ms(() => fetch("/__sink", {method: "POST", body: text})),
  };
  text = "";
  log("write_file " + JSON.stringify(out.write_file));

  // The terminal: `cat` of the file through a shell in a pty, every batch acknowledged at once.
  out.phases = {terminal_start: Date.now()};
  const rates = [];
  for (let i = 0; i < ROUNDS; i++) {
    const id = "pty-bench-" + i;
    const channel = new api.Channel();
    let started = null;
    let tail = "";
    let ready, finished;
    const prompt = new Promise((resolve) => { ready = resolve; });
    const end = new Promise((resolve) => { finished = resolve; });
    channel.onmessage = (bytes) => {
      api.invoke("pty_ack", {id, bytes: bytes.length});
      ready();
      if (started === null) return;
      const last = String.fromCharCode.apply(null, bytes.subarray(Math.max(0, bytes.length - 256)));
      if ((tail + last).includes("@@END@@")) finished(performance.now());
      tail = last.slice(-16);
    };
    await api.invoke("pty_spawn", {id, cols: 200, rows: 50, onOutput: channel});
    await prompt;
    started = performance.now();
    await api.invoke("pty_write", {id, data: `cat ${config.pty_file}; echo @@EN''D@@\n`});
    const ended = await end;
    rates.push(config.pty_size / 1e6 / ((ended - started) / 1000));
    await api.invoke("pty_kill", {id});
  }
  // The memory figure covers our terminal rounds only, not the peer's fetch.
  out.phases.terminal_end = Date.now();
  out.terminal = {ours: median(rates), peer: await fetch_stream_mbs("/pty100.bin", config.pty_size)};
  log("terminal " + JSON.stringify(out.terminal));

  // exec_stream of a reviewed one-line command, its output taken from the events.
  const doc = "```sh {run=inline}\nhead -c " + config.exec_size + " " + config.pty_file + "\n```\n";
  await api.invoke("trust_record", {content: doc});
  const cmd = "head -c " + config.exec_size + " " + config.pty_file;
  const exec_rates = [];
  for (let i = 0; i < ROUNDS; i++) {
    const id = "bench-" + i;
    let got = 0;
    let stop_output, stop_done;
    const done = new Promise((resolve) => {
      stop_output = api.listen("exec-output", (e) => { if (e.payload.id === id) got += e.payload.chunk.length; });
      stop_done = api.listen("exec-done", (e) => { if (e.payload.id === id) resolve(performance.now()); });
    });
    const start = performance.now();
    await api.invoke("exec_stream", {id, cmd, source: {kind: "document", content: doc, signature: null, grant: null}});
    const ended = await done;
    stop_output();
    stop_done();
    if (got !== config.exec_size) throw new Error(`exec_stream: ${got} characters`);
    exec_rates.push(config.exec_size / 1e6 / ((ended - start) / 1000));
  }
  out.exec_stream = {ours: median(exec_rates), peer: await fetch_stream_mbs("/exec4.bin", config.exec_size)};
  log("exec_stream " + JSON.stringify(out.exec_stream));
  return out;
}

(async () => {
  const config = await (await fetch("/config.json")).json();
  let out;
  try {
    out = await measure(config);
  } catch (error) {
    out = {error: String(error) + " " + (error.stack || "")};
  }
  await api.invoke("write_file", {path: config.report, content: JSON.stringify(out)});
  await api.invoke("quit_app", {});
})();
