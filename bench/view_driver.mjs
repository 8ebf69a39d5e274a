// What the live view's benchmarks share: their options, the processes they start (each ended with
// the benchmark, however it ends), the firmware with the phantom's image, the view's address and
// its HTTP API.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';

// --name value pairs, the paths among them made absolute.
export function parseArgs(argv, paths = []) {
  const args = {};
  for (let k = 2; k < argv.length; k += 2) args[argv[k].replace(/^--/, '')] = argv[k + 1];
  for (const name of paths) if (args[name]) args[name] = path.resolve(args[name]);
  return args;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const children = [];
// A child that dies with this process; its output is kept (the end of standard output, all of
// standard error) and `exited` resolves with its status.
export function start(command, argv, cwd) {
  const child = spawn('setpriv', ['--pdeathsig', 'KILL', '--', command, ...argv], { cwd, stdio: ['ignore', 'pipe', 'pipe'] });
  child.out = '';
  child.err = '';
  child.stdout.on('data', (d) => { child.out = (child.out + d).slice(-20000); });
  child.stderr.on('data', (d) => { child.err += d; });
  child.exited = new Promise((resolve) => child.on('exit', resolve));
  children.push(child);
  return child;
}
process.on('exit', () => { for (const c of children) c.kill('SIGKILL'); });

// Polls `check` until it gives something; that, or an error naming `what` at the timeout.
export async function until(what, check, timeout = 30000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// The firmware in a fresh directory that holds the phantom's image_hand.txt, once it listens.
export async function startFirmware(server, imageMaker, tag) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), `probe-${tag}-`));
  await start(imageMaker, [path.join(work, 'image_hand.txt')], work).exited;
  const firmware = start(server, [], work);
  await until('the firmware to listen', () => firmware.out.includes('in while loop tcp server thread'));
  return { work, firmware };
}

// The page's address a view prints ("open http://127.0.0.1:PORT/", https over TLS), without the last slash.
export async function viewAddress(view, timeout) {
  return (await until('the address to open', () => /open (https?:\/\/127\.0\.0\.1:\d+)\//.exec(view.err), timeout))[1];
}

// The view's API at `base`: GET without a body, POST with one; an error answer throws. Over TLS
// the view's certificate `ca` is trusted, by this request alone.
export function viewApi(base, ca) {
  const request = (route, body) => {
    if (!base.startsWith('https')) {
      return fetch(base + route, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) })
        .then(async (r) => ({ status: r.status, text: await r.text() }));
    }
    return new Promise((resolve, reject) => {
      const req = https.request(base + route, { method: body === undefined ? 'GET' : 'POST', ca }, (res) => {
        let text = '';
        res.on('data', (d) => { text += d; });
        res.on('end', () => resolve({ status: res.statusCode, text }));
      });
      req.on('error', reject);
      req.end(body === undefined ? undefined : JSON.stringify(body));
    });
  };
  return async (route, body) => {
    const { status, text } = await request(route, body);
    const json = JSON.parse(text);
    if (status >= 400) throw new Error(`${route}: ${json.error}`);
    return json;
  };
}
