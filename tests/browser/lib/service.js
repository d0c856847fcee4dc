// Runs the real tunnel-ui binary the way the appliance does, for the browser
// tests, through the black-box harness's command line (tests/blackbox/harness.py
// serve): a fresh app directory (tunnel-ui, the bin/cloudflared launcher and
// the simulated connector as bin/cloudflared-amd64), a test certificate bound
// over the appliance's certificate path, and the service on port 38083.
//
// Only inside tests/blackbox/sandbox_run.py's namespaces: the bind mounts and the
// fixed ports must never touch the host. The product has no test switches; the
// connector is steered through sim.conf beside it (see tests/sim/cloudflared_sim.cpp).

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';

const here = path.dirname(new URL(import.meta.url).pathname);
const SOURCE_DIR = process.env.TUI_SOURCE_DIR || path.resolve(here, '..', '..', '..');
const HARNESS = path.join(SOURCE_DIR, 'tests', 'blackbox', 'harness.py');
export const PORT = 38083;
export const BASE = `https://127.0.0.1:${PORT}`;

// A token the token endpoint accepts (40 to 4096 characters of its alphabet).
export const TOKEN = 'eyJhIjoiYnJvd3Nlci10ZXN0IiwidCI6InR1bm5lbCIsInMiOiJzZWNyZXQifQ==';

// Runs `harness.py <args>` until it prints its JSON "ready" line; the process
// stays up until it is signalled (see main in harness.py).
async function harness(args, stdoutFile) {
  if (process.env.TUI_SANDBOX !== '1') {
    throw new Error('browser tests run inside tests/blackbox/sandbox_run.py (use tests/browser/run)');
  }
  const err = fs.openSync(stdoutFile, 'a');
  const proc = spawn('/usr/bin/python3', [HARNESS, ...args], { stdio: ['ignore', 'pipe', err] });
  fs.closeSync(err);
  const exited = new Promise(resolve => proc.once('exit', code => resolve(code)));
  const lines = readline.createInterface({ input: proc.stdout });
  const ready = await new Promise(resolve => {
    lines.once('line', line => resolve(JSON.parse(line)));
    exited.then(() => resolve(null));
  });
  if (!ready) throw new Error(`harness.py ${args[0]} failed:\n` + fs.readFileSync(stdoutFile, 'utf8'));
  return { proc, exited, ready };
}

async function end({ proc, exited }) {
  if (proc.exitCode === null && proc.signalCode === null) {
    proc.kill('SIGTERM');
    const timer = setTimeout(() => proc.kill('SIGKILL'), 20000);
    await exited;
    clearTimeout(timer);
  }
}

export class App {
  // sim: lines for sim.conf; token: written to etc/tunnel-token before start.
  constructor({ sim = [], token = null } = {}) {
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'tui-browser-'));
    this.dir = path.join(this.root, 'app');
    this.bin = path.join(this.dir, 'bin');
    this.etc = path.join(this.dir, 'etc');
    this.logPath = path.join(this.root, 'service.log');
    this.sim = sim;
    this.token = token;
    this.running = null;
  }

  // Read by the simulated connector at each of its starts.
  setSim(lines) {
    fs.writeFileSync(path.join(this.bin, 'sim.conf'), lines.map(l => l + '\n').join(''));
  }

  log() {
    try { return fs.readFileSync(this.logPath, 'utf8'); } catch { return ''; }
  }

  tokenFile() {
    try { return fs.readFileSync(path.join(this.etc, 'tunnel-token'), 'utf8'); } catch { return null; }
  }

  async start() {
    const args = ['serve', '--root', this.root];
    if (this.token) args.push('--token', this.token);
    for (const line of this.sim) args.push('--sim', line);
    this.running = await harness(args, path.join(this.root, 'harness.log'));
    return this;
  }

  async waitLog(pattern, timeout = 10000) {
    const deadline = Date.now() + timeout;
    while (!pattern.test(this.log())) {
      if (Date.now() > deadline) throw new Error(`log never matched ${pattern}:\n${this.log()}`);
      await sleep(50);
    }
  }

  // Ends the service (SIGTERM), its connector and the certificate mount.
  async stop() {
    if (this.running) await end(this.running);
    this.running = null;
  }
}

// A fresh app with the service running; stopped by the caller (or `using` a test hook).
export async function startApp(options) {
  return new App(options).start();
}

// The local release feed (tests/feed/release_feed.py) under GitHub's host
// names: a hosts file and the feed's CA are bound over the system's.
export class Feed {
  constructor(root) {
    this.root = root;
    this.dir = path.join(root, 'feed');
  }

  async start(config = {}) {
    this.running = await harness(['feed', '--root', this.root, '--config', JSON.stringify(config)],
      path.join(this.root, 'feed-harness.log'));
    return this;
  }

  // Replaces the feed's switches (DEFAULTS in release_feed.py).
  configure(config) {
    fs.writeFileSync(path.join(this.dir, 'feed.json.new'), JSON.stringify(config));
    fs.renameSync(path.join(this.dir, 'feed.json.new'), path.join(this.dir, 'feed.json'));
  }

  async stop() {
    if (this.running) await end(this.running);
    this.running = null;
  }
}

export async function startFeed(app, config) {
  return new Feed(app.root).start(config);
}
