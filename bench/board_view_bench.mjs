// The live view's cost on the board, estimated from measurements: the armhf `probe_client view`
// runs under qemu-arm with a plugin that counts its instructions and system calls
// (qemu_insn_count.so), against the firmware of the native build at the fastest line rate (8-bit
// emulated lines over UDP, 1024 points, about 1130 lines per second), with pages connected to its
// WebSocket, each saying when it has drawn as the page does (--fast: the firmware's fastest lines,
// 255 lines of one motor step, some 26,600 a second). Two runs that differ only in how long they scan give, by their difference, the
// instructions and system calls per line without the start and the end; the figures are set
// against the board's Cortex-A9 at 667 MHz. The page plain and over TLS (--tls both, the default:
// a P-256 certificate as the board's view makes, its API and WebSocket over HTTPS), side by side.
// A program, not a test: it measures and prints. Run it through build/bench/board_view_bench.
//   node board_view_bench.mjs --server S --image-maker M --client ARMHF_CLIENT --sysroot DIR
//        --plugin qemu_insn_count.so --modules DIR [--seconds 6] [--pages 1] [--transport udp|tcp] [--view-args "..."]
//        [--tls plain|tls|both] [--fast yes]

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';

import { parseArgs, sleep, socketPage, start, startFirmware, until, viewAddress, viewApi } from './view_driver.mjs';

const args = parseArgs(process.argv, ['server', 'image-maker', 'client', 'sysroot', 'plugin']);
const seconds = Number(args.seconds || 6);
const pages = Number(args.pages || 1);
const transport = args.transport || 'udp';
const viewArgs = (args['view-args'] || '').split(' ').filter((a) => a);
const tlsModes = { plain: [false], tls: [true], both: [false, true] }[args.tls || 'both'];
// --fast: the firmware's fastest lines, 255 lines of one motor step (asked as 10 degrees), not the
// defaults' 64 over 60 degrees.
const fast = args.fast === 'yes';
const sweepArgs = fast ? ['--lines', '255', '--angle', '10'] : [];

// The board: two Cortex-A9 cores at 667 MHz. Cycles per instruction: 1 as the nominal figure
// of this dual-issue core on integer code, 2 as the bound for code that waits on memory. A
// system call's kernel side (a small recv, send or poll on a 667 MHz A9) taken as 5 us.
const A9_HZ = 667e6;
const CPI = { nominal: 1, bound: 2 };
const SYSCALL_US = 5;
// The rate the shares are given at: the defaults' on the board, or the fastest.
const GOAL_RATE = fast ? 26600 : 1130;
const GOAL_SHARE = 0.30;

// The certificate the view is given for the TLS runs, trusted by this script alone.
let tls = null;

// One run: the view scans for `scanSeconds`, with `pages` WebSocket clients taking lines as pages do.
async function measure(work, scanSeconds, WebSocket, overTls) {
  const counts = path.join(work, `counts-${scanSeconds}.txt`);
  const view = start('qemu-arm', ['-L', args.sysroot, '-plugin', `${args.plugin},out=${counts}`, args.client,
    'view', '--listen', '127.0.0.1:0', '--record-dir', work, '--defaults', '--emulated', `--${transport}`, '--bits', '8', ...sweepArgs,
    ...(overTls ? ['--tls-cert', tls.certFile, '--tls-key', tls.keyFile] : []), ...viewArgs], work);
  // Under qemu the view takes its time to come up.
  const base = await viewAddress(view, 60000);
  const api = viewApi(base, overTls ? tls.cert : undefined);
  await until('the firmware', async () => (await api('/api/state')).connected, 60000);
  const sockets = [];
  for (let k = 0; k < pages; k++) {
    const page = socketPage(WebSocket, `${base.replace('http', 'ws')}/ws`, overTls ? { ca: tls.cert } : {});
    await page.opened;
    sockets.push(page);
  }
  await api('/api/start', {});
  await until('the first lines', async () => ((await api('/api/state')).run || {}).lines_received > 0, 60000);
  const began = Date.now();
  await sleep(scanSeconds * 1000);
  const scanning = await api('/api/state');
  const took = (Date.now() - began) / 1000;
  await api('/api/stop', {});
  await until('the scan to stop', async () => (await api('/api/state')).scan === 'idle', 60000);
  const done = await api('/api/state');
  for (const page of sockets) page.ws.close();
  view.kill('SIGINT');
  const status = await view.exited;
  if (status !== 0) throw new Error(`probe_client view ended with ${status}:\n${view.err}`);
  const text = fs.readFileSync(counts, 'utf8');
  const figure = (name) => Number((new RegExp(`^${name} (\\d+)$`, 'm').exec(text) || [0, 0])[1]);
  const syscalls = {};
  for (const m of text.matchAll(/^syscall (\d+) (\d+)$/gm)) syscalls[m[1]] = Number(m[2]);
  return {
    lines: done.ports['7539'].received, lost: done.ports['7539'].lost + done.ports['7540'].lost,
    rate: scanning.rates.lines_per_s, took, instructions: figure('instructions'), syscalls: figure('syscalls'),
    calls: syscalls, bytes: sockets[0] ? sockets[0].bytes : 0, messages: sockets[0] ? sockets[0].messages : 0,
  };
}

async function main() {
  const require = createRequire(path.join(path.resolve(args.modules), 'index.js'));
  const WebSocket = require('ws');
  for (const [name, file] of [['--client', args.client], ['--plugin', args.plugin], ['--sysroot', args.sysroot]]) {
    if (!file || !fs.existsSync(file)) throw new Error(`${name} ${file}: not there (build the ARM stage first: scripts/test.sh arm)`);
  }
  const { work, firmware: fw } = await startFirmware(args.server, args['image-maker'], 'board-bench');

  if (tlsModes.includes(true)) {
    const certFile = path.join(work, 'cert.pem'), keyFile = path.join(work, 'key.pem');
    execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '30',
      '-subj', '/CN=probe', '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', keyFile, '-out', certFile], { stdio: 'ignore' });
    fs.chmodSync(keyFile, 0o600);
    tls = { certFile, keyFile, cert: fs.readFileSync(certFile) };
  }
  const shares = [];
  for (const overTls of tlsModes) shares.push([overTls, await report(work, WebSocket, overTls)]);
  if (shares.length > 1) {
    console.log(`one A9 core, plain beside TLS: ${shares.map(([t, s]) => `${t ? 'TLS' : 'plain'} ${s.map((x) => `${(100 * x).toFixed(1)} %`).join(' to ')}`).join('; ')}` +
                ` (goal ${100 * GOAL_SHARE} %)`);
  }
  fw.kill('SIGTERM');
  await fw.exited;
  fs.rmSync(work, { recursive: true, force: true });
}

// The two runs of one kind and their figures; the shares of one core at each CPI.
async function report(work, WebSocket, overTls) {
  const short = await measure(work, seconds, WebSocket, overTls);
  const long = await measure(work, 2 * seconds, WebSocket, overTls);
  const lines = long.lines - short.lines;
  const perLine = (long.instructions - short.instructions) / lines;
  const callsPerLine = (long.syscalls - short.syscalls) / lines;
  console.log(`probe_client view (armhf, under qemu-arm), 8-bit emulated lines over ${transport.toUpperCase()}, ${fast ? 255 : 64} lines of 1024 points, ${pages} page(s)` +
              `${overTls ? ' over TLS' : ', plain HTTP'}` + (viewArgs.length ? `, ${viewArgs.join(' ')}` : ''));
  for (const [name, r] of [['short run', short], ['long run', long]]) {
    console.log(`  ${name}: ${r.lines} lines in ${r.took.toFixed(1)} s of scanning (${r.rate.toFixed(0)} lines/s), ` +
                `${r.lost} lost; ${(r.instructions / 1e6).toFixed(1)} M instructions, ${r.syscalls} system calls; ` +
                `the first page got ${(r.bytes / 1e6).toFixed(1)} MB in ${r.messages} messages`);
  }
  const top = Object.keys(long.calls).map((n) => [n, ((long.calls[n] || 0) - (short.calls[n] || 0)) / lines])
    .filter(([, c]) => c > 0.01).sort((a, b) => b[1] - a[1]).slice(0, 6);
  console.log(`  per line (the runs' difference): ${perLine.toFixed(0)} instructions, ${callsPerLine.toFixed(2)} system calls ` +
              `(by number: ${top.map(([n, c]) => `${n}: ${c.toFixed(2)}`).join(', ')})`);
  const shares = [];
  for (const [name, cpi] of Object.entries(CPI)) {
    const seconds = (perLine * cpi) / A9_HZ + (callsPerLine * SYSCALL_US) / 1e6;
    const share = seconds * GOAL_RATE;
    shares.push(share);
    console.log(`  one A9 core at ${GOAL_RATE} lines/s, ${cpi} cycle(s) per instruction and ${SYSCALL_US} us per system call: ` +
                `${(100 * share).toFixed(1)} % (goal ${100 * GOAL_SHARE} %)`);
  }
  console.log(`  lost lines: ${short.lost + long.lost}`);
  return shares;
}

main().then(() => process.exit(0), (error) => {
  console.log(`board_view_bench failed: ${error.message}`);
  process.exit(1);
});
