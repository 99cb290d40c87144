// The control server as a real browser meets it: Debian's headless Chromium,
// driven by playwright-core, against the peer program that serves the panel
// fixture (tests/fixtures/panel). Every name but evil.test fails to
// resolve, and evil.test resolves to 127.0.0.1, as a rebinding attacker's
// name would.
//
//   node server_browser_test.js PEER_PROGRAM FIXTURE_DIR
//
// Prints one "ok" line per check; the first failing check ends the run
// with exit status 1.
'use strict';

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { pathToFileURL } = require('node:url');
let chromium;
try {
  ({ chromium } = require('playwright-core'));
} catch (err) {
  console.error(`playwright-core is not installed (${err.message}); the set-up installs it`);
  process.exit(1);
}

const [peerProgram, fixtureDir] = process.argv.slice(2);
if (!peerProgram || !fixtureDir) {
  console.error('usage: node server_browser_test.js PEER_PROGRAM FIXTURE_DIR');
  process.exit(2);
}
const CHROMIUM = process.env.ZORVIK_CHROMIUM || '/usr/bin/chromium';
// A missing browser fails the test rather than letting it pass unrun.
if (!fs.existsSync(CHROMIUM)) {
  console.error(`Chromium is not installed at ${CHROMIUM}; the set-up installs it`);
  process.exit(1);
}
// Only a hang guard: a healthy run takes a few seconds.
const STEP_TIMEOUT_MS = 20000;
const RUN_TIMEOUT_MS = 100000;

// The peer: its output lines in order, and one question at a time.
class Peer {
  constructor(program, uiDir, dataDir) {
    this.lines = [];
    this.waiters = [];
    this.exited = null;
    // Its log, passed on and kept: no line may hold the token.
    this.log = '';
    this.child = spawn(program, [uiDir], {
      env: { ...process.env, ZORVIK_DATA_DIR: dataDir },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.child.stderr.on('data', (chunk) => {
      this.log += chunk.toString();
      process.stderr.write(chunk);
    });
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      this.lines.push(line);
      this.wake();
    });
    this.child.on('exit', (code, signal) => {
      this.exited = { code, signal };
      this.wake();
    });
  }

  wake() {
    const waiters = this.waiters;
    this.waiters = [];
    for (const w of waiters) w();
  }

  async nextLine() {
    for (;;) {
      if (this.lines.length) return this.lines.shift();
      if (this.exited) throw new Error(`peer exited (${JSON.stringify(this.exited)}) before its next line`);
      await new Promise((resolve) => this.waiters.push(resolve));
    }
  }

  async field(name) {
    const line = await this.nextLine();
    const prefix = name + ' ';
    assert.ok(line.startsWith(prefix), `peer said ${JSON.stringify(line)}, expected "${name} ..."`);
    return line.slice(prefix.length);
  }

  async panelSeen() {
    this.child.stdin.write('panel?\n');
    const answer = await this.field('panel');
    assert.ok(answer === 'yes' || answer === 'no', `peer answered "panel ${answer}"`);
    return answer === 'yes';
  }

  async stop() {
    if (this.exited) return this.exited;
    this.child.stdin.end();
    while (!this.exited) await new Promise((resolve) => this.waiters.push(resolve));
    return this.exited;
  }
}

// A second loopback web server on another port: the attacker's page.
function startOtherServer() {
  const server = http.createServer((req, res) => {
    const body = '<!doctype html><html><head><title>other</title></head><body>other site</body></html>';
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Content-Length': Buffer.byteLength(body) });
    res.end(body);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

// In the page: opens a WebSocket and reports whether it opened and how it
// closed; a refused handshake closes with 1006 without ever opening.
async function tryWebSocket(page, url) {
  return page.evaluate(
    (address) =>
      new Promise((resolve) => {
        let opened = false;
        const ws = new WebSocket(address);
        ws.onopen = () => {
          opened = true;
        };
        ws.onmessage = (event) => {
          ws.close(1000);
          resolve({ opened, first: String(event.data).slice(0, 40), code: null });
        };
        ws.onclose = (event) => resolve({ opened, first: null, code: event.code });
      }),
    url,
  );
}

function messagesOf(page) {
  return page.evaluate(() => window.panel.messages);
}

async function waitForMessage(page, from, predicateSource) {
  await page.waitForFunction(
    ([start, source]) => {
      const matches = new Function('m', 'return (' + source + ');');
      return window.panel.messages.slice(start).some((m) => matches(m));
    },
    [from, predicateSource],
    { timeout: STEP_TIMEOUT_MS },
  );
}

async function openPanel(context, url) {
  const page = await context.newPage();
  page.setDefaultTimeout(STEP_TIMEOUT_MS);
  const response = await page.goto(url);
  await page.waitForFunction(() => window.panel && window.panel.messages.length >= 2, null, {
    timeout: STEP_TIMEOUT_MS,
  });
  return { page, response };
}

async function main() {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'murvane-browser-'));
  const peer = new Peer(peerProgram, fixtureDir, dataDir);
  let browser = null;
  let other = null;
  let token = null;
  try {
    const port = Number(await peer.field('port'));
    token = await peer.field('token');
    assert.ok(port > 0, 'the peer listens on a port');
    assert.equal(token.length, 32);
    const base = `http://127.0.0.1:${port}/`;

    const args = ['--host-resolver-rules=MAP evil.test 127.0.0.1, MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'];
    // Chromium's sandbox refuses to start as root.
    if (typeof process.getuid === 'function' && process.getuid() === 0) args.push('--no-sandbox');
    browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args });
    const context = await browser.newContext();

    const check = async (name, body) => {
      await body();
      console.log(`ok - ${name}`);
    };

    let tabA = null;
    let tabB = null;
    await check('the served page gets hello, then the whole state', async () => {
      const opened = await openPanel(context, base);
      tabA = opened.page;
      assert.equal(opened.response.status(), 200);
      const meta = await tabA.evaluate(() => document.querySelector('meta[name="control-token"]').content);
      assert.equal(meta, token);
      const source = await tabA.evaluate(() => window.panel.source);
      assert.equal(source, 'meta');
      const messages = await messagesOf(tabA);
      assert.deepEqual(messages.slice(0, 2).map((m) => m.type), ['hello', 'state']);
      assert.ok(messages[1].ui && typeof messages[1].ui.theme === 'string', 'the state holds ui.theme');
    });

    let theme = null;
    await check("a set in one tab shows in the other tab's state", async () => {
      tabB = (await openPanel(context, base)).page;
      const current = (await messagesOf(tabB))[1].ui.theme;
      theme = current === 'dark' ? 'light' : 'dark';
      const fromA = (await messagesOf(tabA)).length;
      const fromB = (await messagesOf(tabB)).length;
      await tabA.evaluate((t) => window.panel.send({ type: 'set', ui_theme: t }), theme);
      const isTheme = `m.type === 'state' && m.ui.theme === ${JSON.stringify(theme)}`;
      await waitForMessage(tabB, fromB, isTheme);
      await waitForMessage(tabA, fromA, isTheme);
      assert.equal(await tabB.textContent('#theme'), theme);
    });

    await check('a refused value is answered in its own tab only', async () => {
      const fromA = (await messagesOf(tabA)).length;
      const fromB = (await messagesOf(tabB)).length;
      const next = theme === 'dark' ? 'light' : 'dark';
      // The refusal, then a good value: both tabs get the good value's state,
      // and only the sender had the refusal before it.
      await tabA.evaluate(
        ([t]) => {
          window.panel.send({ type: 'set', ui_theme: 'purple' });
          window.panel.send({ type: 'set', ui_theme: t });
        },
        [next],
      );
      const isNext = `m.type === 'state' && m.ui.theme === ${JSON.stringify(next)}`;
      await waitForMessage(tabA, fromA, isNext);
      await waitForMessage(tabB, fromB, isNext);
      const seenA = (await messagesOf(tabA)).slice(fromA);
      const seenB = (await messagesOf(tabB)).slice(fromB);
      assert.deepEqual(seenA.map((m) => m.type), ['log', 'state']);
      assert.equal(seenA[0].level, 'error');
      assert.match(seenA[0].text, /purple/);
      assert.deepEqual(seenB.map((m) => m.type), ['state']);
      assert.match(await tabA.textContent('#error'), /purple/);
      assert.equal(await tabB.textContent('#error'), '');
      theme = next;
    });

    await check('a page of another loopback server reaches nothing, token or not', async () => {
      other = await startOtherServer();
      const otherUrl = `http://127.0.0.1:${other.address().port}/`;
      const page = await context.newPage();
      page.setDefaultTimeout(STEP_TIMEOUT_MS);
      const consoleLines = [];
      page.on('console', (msg) => consoleLines.push(msg.text()));
      await page.goto(otherUrl);
      const wsUrl = `ws://127.0.0.1:${port}/?token=${encodeURIComponent(token)}`;

      // The same address opens from the server's own page, so the refusal
      // below is the server's Origin check, not the browser.
      const own = await tryWebSocket(tabA, wsUrl);
      assert.equal(own.opened, true, 'the served page opens the WebSocket');
      assert.match(own.first, /^\{"type":"hello"/);
      const ws = await tryWebSocket(page, wsUrl);
      assert.deepEqual(ws, { opened: false, first: null, code: 1006 });

      const fetched = await page.evaluate(async (url) => {
        try {
          const res = await fetch(url);
          return 'read ' + (await res.text()).length + ' bytes';
        } catch (err) {
          return 'refused: ' + err.name;
        }
      }, base);
      assert.equal(fetched, 'refused: TypeError');
      const opaque = await page.evaluate(async (url) => {
        const res = await fetch(url, { mode: 'no-cors' });
        return { type: res.type, body: await res.text() };
      }, base);
      assert.deepEqual(opaque, { type: 'opaque', body: '' });

      await page.evaluate(
        (url) =>
          new Promise((resolve) => {
            const frame = document.createElement('iframe');
            frame.onload = () => resolve();
            frame.src = url;
            document.body.appendChild(frame);
          }),
        base,
      );
      const child = page.frames().find((f) => f !== page.mainFrame());
      assert.ok(child, 'the frame exists');
      assert.notEqual(child.url(), base, 'the framed page did not load');
      const framedPanel = await child.evaluate(() => typeof window.panel).catch(() => 'unreachable');
      assert.notEqual(framedPanel, 'object', 'no panel script ran in the frame');
      assert.ok(
        consoleLines.some((line) => /frame-ancestors|X-Frame-Options/.test(line)),
        'the browser names the framing headers: ' + JSON.stringify(consoleLines),
      );
      await page.close();
    });

    await check('a rebound name (evil.test) gets 403, for the page and the WebSocket', async () => {
      const page = await context.newPage();
      page.setDefaultTimeout(STEP_TIMEOUT_MS);
      const response = await page.goto(`http://evil.test:${port}/`);
      assert.equal(response.status(), 403);
      assert.equal(await response.text(), 'forbidden\n');
      const ws = await tryWebSocket(page, `ws://evil.test:${port}/?token=${encodeURIComponent(token)}`);
      assert.deepEqual(ws, { opened: false, first: null, code: 1006 });
      await page.close();
    });

    await check('served pages leave panel_seen alone; the file page connects and sets it', async () => {
      assert.equal(await peer.panelSeen(), false);
      const fileUrl = pathToFileURL(path.join(path.resolve(fixtureDir), 'index.html'));
      fileUrl.hash = `port=${port}&token=${encodeURIComponent(token)}`;
      const { page } = await openPanel(context, fileUrl.href);
      assert.equal(await page.evaluate(() => window.panel.source), 'fragment');
      const messages = await messagesOf(page);
      assert.deepEqual(messages.slice(0, 2).map((m) => m.type), ['hello', 'state']);
      assert.equal(messages[1].ui.theme, theme);
      assert.equal(await peer.panelSeen(), true);
    });

    await check("the file page finds the server through the panel window's bridge", async () => {
      const bridged = await browser.newContext();
      await bridged.addInitScript(
        ([p, t]) => {
          window.zorvikHost = { info: () => Promise.resolve({ host: '127.0.0.1', port: p, token: t }) };
        },
        [port, token],
      );
      const { page } = await openPanel(bridged, pathToFileURL(path.join(path.resolve(fixtureDir), 'index.html')).href);
      assert.equal(await page.evaluate(() => window.panel.source), 'bridge');
      assert.deepEqual((await messagesOf(page)).slice(0, 2).map((m) => m.type), ['hello', 'state']);
      await bridged.close();
    });
  } finally {
    if (browser) await browser.close();
    if (other) other.close();
    const exited = await peer.stop();
    fs.rmSync(dataDir, { recursive: true, force: true });
    assert.deepEqual(exited, { code: 0, signal: null }, 'the peer stops cleanly');
    if (token) assert.ok(!peer.log.includes(token), 'a log line of the peer holds the control token');
  }
}

const guard = setTimeout(() => {
  console.error('server_browser_test: no end after ' + RUN_TIMEOUT_MS + ' ms');
  process.exit(1);
}, RUN_TIMEOUT_MS);
guard.unref();

main().then(
  () => process.exit(0),
  (err) => {
    console.error(err && err.stack ? err.stack : err);
    process.exit(1);
  },
);
