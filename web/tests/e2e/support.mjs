// Journeys on the built page: a small static server that answers like the program does (the page
// for unknown paths, the content security policy on HTML) and Chromium with a fake program host.

import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = fileURLToPath(new URL('.', import.meta.url));
export const DIST = resolve(process.env.KRONVIK_PAGE_DIST ?? join(here, '../../dist'));
export const SHOTS = resolve(process.env.KRONVIK_PAGE_SHOTS ?? join(here, '../../test-results/screens'));

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
};

/** The policy the program sends, with the hash of the script that is served. */
export function contentSecurityPolicy(dist = DIST) {
  const html = readFileSync(join(dist, 'index.html'), 'utf8');
  const script = /<script type="module" crossorigin src="([^"]+)"/.exec(html)?.[1];
  if (!script) throw new Error('index.html names no module script');
  const digest = createHash('sha256').update(readFileSync(join(dist, script))).digest('base64');
  return [
    "default-src 'self'",
    "style-src 'self'",
    "font-src 'self'",
    "img-src 'self'",
    // The page talks to the program through the webview's message handler, never over the network.
    "connect-src 'none'",
    `script-src 'self' 'sha256-${digest}'`,
  ].join('; ');
}

export async function startServer(dist = DIST) {
  if (!existsSync(join(dist, 'index.html'))) {
    throw new Error(`no built page in ${dist}: run npm run build first`);
  }
  const policy = contentSecurityPolicy(dist);
  const served = [];
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname));
    const asFile = (p) => {
      const f = join(dist, p);
      return f.startsWith(dist) && existsSync(f) && statSync(f).isFile() ? f : null;
    };
    const chosen = [path, `${path}.html`, join(path, 'index.html'), '/index.html'].map(asFile).find(Boolean);
    const body = readFileSync(chosen);
    const type = TYPES[extname(chosen)] ?? 'application/octet-stream';
    const headers = { 'Content-Type': type, 'Cache-Control': 'no-store' };
    if (type.startsWith('text/html')) headers['Content-Security-Policy'] = policy;
    served.push(path);
    res.writeHead(200, headers);
    res.end(body);
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/`, policy, served, close: () => new Promise((ok) => server.close(ok)) };
}

// Playwright gives every launch a fresh temporary profile (its own --user-data-dir).
export async function launch() {
  const browser = await chromium.launch({
    executablePath: process.env.KRONVIK_CHROMIUM ?? '/usr/bin/chromium',
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  return { browser, close: () => browser.close() };
}

/**
 * Stands in for the program: answers the page's {cmd, args} messages with promises that the test
 * settles, each with the JSON text of an envelope as the program sends it, and records every
 * call. Runs before the page's own script.
 */
function fakeHost() {
  const text = (ok, value) => JSON.stringify(ok ? { ok: true, value } : { ok: false, error: value });
  const calls = [];
  const atOnce = {
    'plugin:app_version': '1.0.0',
    'plugin:log': null,
    update_tray: null,
    notify: null,
    show_window: null,
    cancel_login: null,
  };
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
  window.__host = {
    calls,
    pending: (cmd) => calls.find((c) => c.cmd === cmd && !c.done),
    settle(cmd, ok, value) {
      const call = this.pending(cmd);
      if (!call) throw new Error(`no pending ${cmd}`);
      call.done = true;
      call.resolve(text(ok, value));
    },
    argsOf: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    logs: () => calls.filter((c) => c.cmd === 'plugin:log').map((c) => `${c.args.level} ${c.args.message}`),
  };
  window.webkit = {
    messageHandlers: {
      kronvik: {
        postMessage(message) {
          // The real handler receives a serialised copy.
          const { cmd, args } = JSON.parse(JSON.stringify(message));
          return new Promise((resolve) => {
            const call = { cmd, args, done: false, resolve };
            calls.push(call);
            if (cmd in atOnce) {
              call.done = true;
              resolve(text(true, atOnce[cmd]));
            }
          });
        },
      },
    },
  };
}

export class PageDriver {
  constructor(page, name) {
    this.page = page;
    this.name = name;
    this.errors = [];
    page.on('pageerror', (e) => this.errors.push(String(e)));
    page.on('console', (m) => {
      if (m.type() === 'error') this.errors.push(m.text());
    });
  }

  static async open(browser, server, name, contextOptions = {}) {
    const context = await browser.newContext({
      viewport: { width: 420, height: 420 },
      timezoneId: 'UTC',
      locale: 'pl-PL',
      ...contextOptions,
    });
    await context.addInitScript(fakeHost);
    const page = await context.newPage();
    const driver = new PageDriver(page, name);
    await page.goto(server.url);
    await driver.waitFor('session_info');
    return driver;
  }

  waitFor(cmd) {
    return this.page.waitForFunction((c) => !!window.__host.pending(c), cmd, { timeout: 5000 });
  }

  async answer(cmd, value) {
    await this.waitFor(cmd);
    await this.page.evaluate(([c, v]) => window.__host.settle(c, true, v), [cmd, value]);
  }

  async fail(cmd, reason) {
    await this.waitFor(cmd);
    await this.page.evaluate(([c, r]) => window.__host.settle(c, false, r), [cmd, reason]);
  }

  emit(name, payload = null) {
    return this.page.evaluate(([n, p]) => window.__kronvikEvent(n, p), [name, payload]);
  }

  argsOf(cmd) {
    return this.page.evaluate((c) => window.__host.argsOf(c), cmd);
  }

  logs() {
    return this.page.evaluate(() => window.__host.logs());
  }

  names() {
    return this.page.evaluate(() => window.__host.calls.map((c) => c.cmd).filter((c) => !c.startsWith('plugin:')));
  }

  violations() {
    return this.page.evaluate(() => window.__violations);
  }

  text(id) {
    return this.page.locator(`#${id}`).textContent();
  }

  visible(id) {
    return this.page.locator(`#${id}`).isVisible();
  }

  /** Ids of the elements on screen among these. */
  async shown(ids) {
    const out = [];
    for (const id of ids) if (await this.visible(id)) out.push(id);
    return out;
  }

  style(selector, property, pseudo = null) {
    return this.page.evaluate(
      ([s, p, ps]) => getComputedStyle(document.querySelector(s), ps).getPropertyValue(p),
      [selector, property, pseudo],
    );
  }

  /** Whether the page fits the window without scrolling. */
  fits() {
    return this.page.evaluate(
      () => document.documentElement.scrollHeight <= 420 && document.documentElement.scrollWidth <= 420,
    );
  }

  async shot(label) {
    mkdirSync(SHOTS, { recursive: true });
    // Let delayed indicators and fonts settle so the picture shows what the employee sees.
    await this.page.evaluate(() => document.fonts.ready);
    await this.page.waitForTimeout(350);
    await this.page.screenshot({ path: join(SHOTS, `${this.name}-${label}.png`) });
  }
}

/** Local ISO time text (UTC) some minutes before now; the page is set to UTC as well. */
export function minutesAgo(minutes) {
  return new Date(Date.now() - minutes * 60_000).toISOString().replace(/\.\d{3}Z$/, 'Z');
}

export const hhmm = (iso) => iso.slice(11, 16);
