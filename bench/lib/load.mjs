// The load generators: wrk for HTTP/1.1 keep-alive with latencies, h2load for h2c throughput.
// Each runs under bash's `time`, so the table can say whether the load generator was the limit.
import { run } from './procs.mjs';

function toMs(value, unit) {
  const v = Number(value);
  switch (unit) {
    case 'us': return v / 1000;
    case 'ms': return v;
    case 's': return v * 1000;
    case 'm': return v * 60000;
    default: return NaN;
  }
}

function parseTime(stderr) {
  const m = stderr.match(/^TIME (\S+) (\S+) (\S+)$/m);
  return m ? { real: Number(m[1]), cpu: Number(m[2]) + Number(m[3]) } : null;
}

export function parseWrk(text) {
  const num = (re) => { const m = text.match(re); return m ? Number(m[1]) : 0; };
  const lat = (p) => { const m = text.match(new RegExp(`^\\s+${p}%\\s+([\\d.]+)(us|ms|s|m)\\s*$`, 'm')); return m ? toMs(m[1], m[2]) : NaN; };
  const sock = text.match(/Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)/);
  return {
    rps: num(/^Requests\/sec:\s+([\d.]+)/m),
    requests: num(/^\s+(\d+) requests in/m),
    p50: lat(50),
    p99: lat(99),
    non2xx: num(/Non-2xx or 3xx responses: (\d+)/),
    socketErrors: sock ? sock.slice(1).reduce((s, x) => s + Number(x), 0) : 0,
  };
}

export function parseH2load(text) {
  const fin = text.match(/finished in [\d.]+s, ([\d.]+) req\/s/);
  const req = text.match(/requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, (\d+) failed, (\d+) errored, (\d+) timeout/);
  const codes = text.match(/status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx/);
  const mean = text.match(/time for request:\s+\S+\s+\S+\s+([\d.]+)(us|ms|s)/);
  return {
    rps: fin ? Number(fin[1]) : 0,
    requests: req ? Number(req[4]) : 0,
    p50: NaN,
    p99: NaN,
    mean: mean ? toMs(mean[1], mean[2]) : NaN,
    non2xx: codes ? Number(codes[2]) + Number(codes[3]) + Number(codes[4]) : 0,
    socketErrors: req ? Number(req[5]) + Number(req[6]) + Number(req[7]) : 0,
    failed: !fin,
  };
}

function timed(cores, cmd, args) {
  const quoted = [cmd, ...args].map((a) => `'${String(a).replaceAll("'", "'\\''")}'`).join(' ');
  const pin = cores ? `taskset -c ${cores} ` : '';
  return ['bash', ['-c', `TIMEFORMAT='TIME %R %U %S'; time ${pin}${quoted}`]];
}

// One HTTP/1.1 run: `wrk -tT -cC -dD --latency`, optionally with a Lua script (the POST).
export async function wrk({ url, seconds, threads, connections, cores, script }) {
  const args = [`-t${threads}`, `-c${connections}`, `-d${seconds}s`, '--latency', '--timeout', '5s'];
  if (script) args.push('-s', script);
  args.push(url);
  const [cmd, argv] = timed(cores, 'wrk', args);
  const res = await run(cmd, argv, { timeoutMs: (seconds + 30) * 1000 });
  const parsed = parseWrk(res.stdout);
  return { ...parsed, time: parseTime(res.stderr), raw: res.stdout, failed: res.code !== 0 || parsed.rps === 0 };
}

// One h2c run with prior knowledge: `h2load -cC -mM -tT -D seconds`.
export async function h2load({ url, seconds, threads, clients, streams, cores, warmup = 1 }) {
  const args = [`-c${clients}`, `-m${streams}`, `-t${threads}`, '-D', `${seconds}s`, `--warm-up-time=${Math.round(warmup * 1000)}ms`, url];
  const [cmd, argv] = timed(cores, 'h2load', args);
  const res = await run(cmd, argv, { timeoutMs: (seconds + warmup + 30) * 1000 });
  const parsed = parseH2load(res.stdout);
  return { ...parsed, time: parseTime(res.stderr), raw: res.stdout, failed: parsed.failed || res.code !== 0 };
}
