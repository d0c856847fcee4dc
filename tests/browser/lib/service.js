// Runs the real tunnel-ui binary the way the appliance does, for the browser
// tests: a fresh app directory (tunnel-ui, the bin/cloudflared launcher and the
// simulated connector as bin/cloudflared-amd64), a test certificate bound over
// the appliance's certificate path, and the service on port 38083.
//
// Only inside tests/blackbox/sandbox_run.py's namespaces: the bind mount and the
// fixed ports must never touch the host. The product has no test switches; the
// connector is steered through sim.conf beside it (see tests/sim/cloudflared_sim.cpp).

import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

const here = path.dirname(new URL(import.meta.url).pathname);
const SOURCE_DIR = process.env.TUI_SOURCE_DIR || path.resolve(here, '..', '..', '..');
const BUILD_DIR = process.env.TUI_BUILD_DIR || path.join(SOURCE_DIR, 'build', 'release');
const BINARY = process.env.TUI_BINARY || path.join(BUILD_DIR, 'tunnel-ui');
const SIM = process.env.TUI_SIM || path.join(BUILD_DIR, 'tests', 'cloudflared_sim');
const CERT_MOUNT = '/usr/builtin/etc/certificate';
export const PORT = 38083;
const METRICS_PORT = 38084;
export const BASE = `https://127.0.0.1:${PORT}`;

// A token the token endpoint accepts (40 to 4096 characters of its alphabet).
export const TOKEN = 'eyJhIjoiYnJvd3Nlci10ZXN0IiwidCI6InR1bm5lbCIsInMiOiJzZWNyZXQifQ==';

// The app package's launcher: runs the connector executable beside it.
const LAUNCHER = path.join(SOURCE_DIR, 'packaging', 'bin', 'cloudflared');

let certMounted = false;

function mountCertificate(root) {
  if (certMounted) return;
  if (process.env.TUI_SANDBOX !== '1') {
    throw new Error('browser tests run inside tests/blackbox/sandbox_run.py (use tests/browser/run)');
  }
  const dir = path.join(root, 'cert');
  fs.mkdirSync(dir, { recursive: true });
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
    '-nodes', '-days', '30', '-subj', '/CN=localhost', '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1',
    '-keyout', path.join(dir, 'ssl.key'), '-out', path.join(dir, 'ssl.crt')], { stdio: 'ignore' });
  execFileSync('mount', ['--bind', dir, CERT_MOUNT]);
  certMounted = true;
}

function canConnect(port) {
  return new Promise(resolve => {
    const s = net.connect({ host: '127.0.0.1', port });
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

export class App {
  // sim: lines for sim.conf; token: written to etc/tunnel-token before start.
  constructor({ sim = [], token = null } = {}) {
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'tui-browser-'));
    mountCertificate(this.root);
    this.dir = path.join(this.root, 'app');
    this.bin = path.join(this.dir, 'bin');
    this.etc = path.join(this.dir, 'etc');
    this.logPath = path.join(this.root, 'service.log');
    this.proc = null;
    fs.mkdirSync(this.bin, { recursive: true });
    fs.copyFileSync(BINARY, path.join(this.dir, 'tunnel-ui'));
    fs.chmodSync(path.join(this.dir, 'tunnel-ui'), 0o755);
    fs.copyFileSync(LAUNCHER, path.join(this.bin, 'cloudflared'));
    fs.chmodSync(path.join(this.bin, 'cloudflared'), 0o755);
    fs.copyFileSync(SIM, path.join(this.bin, 'cloudflared-amd64'));
    fs.chmodSync(path.join(this.bin, 'cloudflared-amd64'), 0o755);
    this.setSim(sim);
    if (token) {
      fs.mkdirSync(this.etc, { recursive: true, mode: 0o700 });
      fs.writeFileSync(path.join(this.etc, 'tunnel-token'), token + '\n', { mode: 0o600 });
    }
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
    const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('TUI_')));
    delete env.BRIMVALE_TUNNEL_UI_PORT;
    const out = fs.openSync(this.logPath, 'a');
    this.proc = spawn(path.join(this.dir, 'tunnel-ui'), [], { cwd: this.dir, env, stdio: ['ignore', out, out] });
    fs.closeSync(out);
    this.exited = new Promise(resolve => this.proc.once('exit', code => resolve(code)));
    const deadline = Date.now() + 10000;
    while (Date.now() < deadline) {
      if (this.proc.exitCode !== null) throw new Error('service exited:\n' + this.log());
      if (await canConnect(PORT)) return this;
      await sleep(25);
    }
    throw new Error('service never listened:\n' + this.log());
  }

  async waitLog(pattern, timeout = 10000) {
    const deadline = Date.now() + timeout;
    while (!pattern.test(this.log())) {
      if (Date.now() > deadline) throw new Error(`log never matched ${pattern}:\n${this.log()}`);
      await sleep(50);
    }
  }

  async stop() {
    if (this.proc && this.proc.exitCode === null && this.proc.signalCode === null) {
      this.proc.kill('SIGTERM');
      const timer = setTimeout(() => this.proc.kill('SIGKILL'), 10000);
      await this.exited;
      clearTimeout(timer);
    }
    // The service does not wait for its connector; the next app needs the metrics port free.
    const deadline = Date.now() + 5000;
    while (Date.now() < deadline && await canConnect(METRICS_PORT)) await sleep(25);
  }
}

// A fresh app with the service running; stopped by the caller (or `using` a test hook).
export async function startApp(options) {
  return new App(options).start();
}

const FEED_SCRIPT = path.join(SOURCE_DIR, 'tests', 'feed', 'release_feed.py');
const FEED_HOSTS = ['api.github.com', 'github.com', 'release-assets.githubusercontent.com',
  'objects.githubusercontent.com'];
const SYSTEM_CA_BUNDLE = '/etc/ssl/certs/ca-certificates.crt';

// The local release feed (tests/feed/release_feed.py) under GitHub's host
// names: a hosts file and the feed's CA are bound over the system's.
export class Feed {
  constructor(root) {
    this.dir = path.join(root, 'feed');
    fs.mkdirSync(this.dir, { recursive: true });
    this.mounts = [];
  }

  async start(config = {}) {
    this.configure(config);
    this.proc = spawn('/usr/bin/python3', [FEED_SCRIPT, '--dir', this.dir, '--sim', SIM],
      { stdio: ['ignore', 'pipe', fs.openSync(path.join(this.dir, 'feed.log'), 'a')] });
    await new Promise((resolve, reject) => {
      let out = '';
      this.proc.stdout.on('data', d => { out += d; if (out.includes('ready\n')) resolve(); });
      this.proc.once('exit', () => reject(new Error('release feed exited:\n' +
        fs.readFileSync(path.join(this.dir, 'feed.log'), 'utf8'))));
    });
    const hosts = path.join(this.dir, 'hosts');
    fs.writeFileSync(hosts, '127.0.0.1 localhost\n' + FEED_HOSTS.map(h => `127.0.0.1 ${h}\n`).join(''));
    execFileSync('mount', ['--bind', hosts, '/etc/hosts']);
    this.mounts.push('/etc/hosts');
    execFileSync('mount', ['--bind', path.join(this.dir, 'ca.crt'), SYSTEM_CA_BUNDLE]);
    this.mounts.push(SYSTEM_CA_BUNDLE);
    return this;
  }

  // Replaces the feed's switches (DEFAULTS in release_feed.py).
  configure(config) {
    fs.writeFileSync(path.join(this.dir, 'feed.json'), JSON.stringify(config));
  }

  stop() {
    this.proc?.kill('SIGKILL');
    for (const m of this.mounts.reverse()) {
      try { execFileSync('umount', [m]); } catch { /* already gone */ }
    }
    this.mounts = [];
  }
}

export async function startFeed(app, config) {
  return new Feed(app.root).start(config);
}
