// Shared pieces of the page tests: a local server for the interface folder (with the page's
// content security policy), headless Chromium through playwright-core, and a scripted stand-in
// for the desktop bridge that answers commands and pushes events.
import { createServer } from 'node:http';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = resolve(here, '..', '..');
export const uiRoot = join(repoRoot, 'launcher-app', 'ui');
export const artifactsDir = join(repoRoot, 'test-artifacts', 'ui');

export const PAGE_CSP =
  "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'";

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.webp': 'image/webp',
  '.woff2': 'font/woff2',
  '.txt': 'text/plain; charset=utf-8',
  '.md': 'text/markdown; charset=utf-8',
};

export function startServer() {
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const relative = url.pathname === '/' ? '/index.html' : decodeURIComponent(url.pathname);
    const file = normalize(join(uiRoot, relative));
    if (!file.startsWith(uiRoot + sep)) {
      res.writeHead(404).end();
      return;
    }
    let body;
    try {
      if (!statSync(file).isFile()) throw new Error('not a file');
      body = readFileSync(file);
    } catch {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, {
      'Content-Type': CONTENT_TYPES[extname(file)] || 'application/octet-stream',
      'Content-Security-Policy': PAGE_CSP,
      'X-Content-Type-Options': 'nosniff',
      'Cache-Control': 'no-store',
    });
    res.end(body);
  });
  return new Promise((resolveStart) => {
    server.listen(0, '127.0.0.1', () => {
      resolveStart({ server, origin: `http://127.0.0.1:${server.address().port}` });
    });
  });
}

const BROWSER_OPTIONS = {
  executablePath: '/usr/bin/chromium',
  headless: true,
  timeout: 30000,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
};

export async function launchBrowser() {
  return chromium.launch(BROWSER_OPTIONS);
}

// Runs in the page before any of its scripts. The test's scenario arrives in the query string
// (parameter "scenario", JSON): `answers` maps a command name to a queue of answers
// ({ok: value} | {error: text} | {defer: true}); `defaults` answers once the queue is empty. The
// folder picker is scripted under the name "dialog.open". `storedTheme` is written to local
// storage first (null removes it); without `keepStorage` the storage starts empty.
function installStubBridge() {
  let config = {};
  try {
    config = JSON.parse(new URLSearchParams(window.location.search).get('scenario') || '{}');
  } catch {
    config = {};
  }
  const clone = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
  const stub = {
    calls: [],
    listeners: {},
    pending: [],
    answers: config.answers || {},
    defaults: config.defaults || {},
    focused: true,
  };
  function answerFor(name) {
    const queue = stub.answers[name];
    if (queue && queue.length) return queue.shift();
    if (Object.prototype.hasOwnProperty.call(stub.defaults, name)) return stub.defaults[name];
    return { error: `no scripted answer for ${name}` };
  }
  function respond(name, answer) {
    if (answer.defer) {
      return new Promise((res, rej) => stub.pending.push({ name, res, rej }));
    }
    if (Object.prototype.hasOwnProperty.call(answer, 'error')) {
      return Promise.reject(answer.error);
    }
    return Promise.resolve(clone(answer.ok));
  }
  stub.emit = (name, payload) => {
    for (const handler of stub.listeners[name] || []) {
      handler({ event: name, id: 1, payload: clone(payload) });
    }
  };
  stub.settle = (name, outcome) => {
    const index = stub.pending.findIndex((entry) => entry.name === name);
    if (index < 0) throw new Error(`nothing pending for ${name}`);
    const [entry] = stub.pending.splice(index, 1);
    if (Object.prototype.hasOwnProperty.call(outcome, 'error')) entry.rej(outcome.error);
    else entry.res(clone(outcome.ok));
  };
  stub.count = (name) => stub.calls.filter((call) => call.name === name).length;
  const bridge = Object.freeze({
    core: Object.freeze({
      invoke(name, args) {
        stub.calls.push({ name, args: clone(args) });
        return respond(name, answerFor(name));
      },
    }),
    event: Object.freeze({
      listen(name, handler) {
        (stub.listeners[name] = stub.listeners[name] || []).push(handler);
        return Promise.resolve(() => {});
      },
    }),
    dialog: Object.freeze({
      open(options) {
        stub.calls.push({ name: 'dialog.open', args: clone(options) });
        return respond('dialog.open', answerFor('dialog.open'));
      },
    }),
  });
  Object.defineProperty(window, '__QELVO__', { value: bridge, configurable: false });
  Object.defineProperty(window, '__stub', { value: stub });
  Document.prototype.hasFocus = function hasFocus() {
    return stub.focused;
  };
  try {
    if (!config.keepStorage) window.localStorage.clear();
    if (config.storedTheme === null) window.localStorage.removeItem('corvane-launcher-theme');
    else if (typeof config.storedTheme === 'string') {
      window.localStorage.setItem('corvane-launcher-theme', config.storedTheme);
    }
  } catch {
    // ignore
  }
}

export function scenarioUrl(origin, config) {
  return `${origin}/index.html?scenario=${encodeURIComponent(JSON.stringify(config))}`;
}

async function newPage(browser, options) {
  const context = await browser.newContext({ viewport: { width: 940, height: 620 } });
  return preparePage(context, await context.newPage(), options);
}

async function preparePage(context, page, options) {
  page.setDefaultTimeout(15000);
  const session = { context, page, problems: [] };
  page.on('pageerror', (error) => session.problems.push(`pageerror: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error') session.problems.push(`console: ${message.text()}`);
  });
  if (options.clock) {
    // Paused fake time: timers fire only when the test runs the clock.
    const start = new Date('2026-01-01T00:00:00Z');
    await page.clock.install({ time: start });
    await page.clock.pauseAt(new Date(start.getTime() + 60000));
  }
  await page.addInitScript(installStubBridge);
  return session;
}

// Starting a renderer is slow on a busy machine, so the tests share one page and navigate it
// to each scenario; tests that fake the clock get a page of their own.
let shared = null;

// Opens the page with the scripted bridge. Collects page errors and console errors (a refused
// script or style under the security policy shows up there).
// With `zoom` the page gets a zoomed browser of its own (see openZoomedPage).
export async function openPage(browser, origin, config = {}, options = {}) {
  if (options.zoom) return openZoomedPage(origin, config, options);
  let session;
  if (options.clock) {
    session = await newPage(browser, options);
  } else {
    if (!shared) shared = await newPage(browser, {});
    session = shared;
    session.problems.length = 0;
  }
  const { page } = session;
  await page.setViewportSize(options.viewport || { width: 940, height: 620 });
  await page.emulateMedia({ reducedMotion: options.reducedMotion || 'no-preference' });
  // `reloaded`: the page as the window loads it again after the page's process ended.
  const query = options.reloaded ? '&reloaded' : '';
  await page.goto(scenarioUrl(origin, config) + query, { waitUntil: 'load' });
  const close = async () => {
    if (options.clock) await session.context.close();
  };
  return { page, problems: session.problems, close };
}

// Opens the page in a browser of its own whose pages are zoomed by `zoom`, as a desktop with
// scaled text zooms the web view: `viewport` is in device-independent pixels, so the page's CSS
// viewport is `viewport / zoom` and can be fractional. The browser's default zoom is a profile
// setting (zoom levels are powers of 1.2), so the browser gets a fresh profile that `close`
// removes.
export async function openZoomedPage(origin, config, { zoom, viewport }) {
  const profile = mkdtempSync(join(tmpdir(), 'page-tests-zoom-'));
  let context;
  try {
    mkdirSync(join(profile, 'Default'));
    const level = Math.log(zoom) / Math.log(1.2);
    writeFileSync(join(profile, 'Default', 'Preferences'),
      JSON.stringify({ partition: { default_zoom_level: { x: level } } }));
    context = await chromium.launchPersistentContext(profile, { ...BROWSER_OPTIONS, viewport });
    const session = await preparePage(context, context.pages()[0] || await context.newPage(), {});
    await session.page.goto(scenarioUrl(origin, config), { waitUntil: 'load' });
    const close = async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    };
    return { page: session.page, problems: session.problems, close };
  } catch (error) {
    await context?.close();
    rmSync(profile, { recursive: true, force: true });
    throw error;
  }
}

export function ensureArtifactsDir() {
  mkdirSync(artifactsDir, { recursive: true });
  return artifactsDir;
}

// Reads what the player sees of the dock, the views and the banners.
export async function readView(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const shown = (id) => !$(id).classList.contains('hidden');
    return {
      view: document.body.getAttribute('data-view'),
      loadingShown: shown('loading-view'),
      loginShown: shown('login-view'),
      launcherShown: shown('launcher-view'),
      identityShown: shown('identity'),
      username: $('username').textContent,
      title: $('status-title').textContent,
      titleClass: $('status-title').className,
      copy: $('status-copy').textContent,
      copyShown: shown('status-copy'),
      helpShown: shown('unsupported-client-help'),
      sourceShown: shown('client-source-actions'),
      downloadShown: shown('supported-client-download'),
      folderShown: shown('select-game-folder'),
      folderDisabled: $('select-game-folder').disabled,
      mainText: $('main-action').textContent,
      mainAction: $('main-action').dataset.action,
      mainDisabled: $('main-action').disabled,
      mainShown: shown('main-action'),
      logoutDisabled: $('logout').disabled,
      verifyDisabled: $('force-full-verification').disabled,
      clientRootDisabled: $('client-root').disabled,
      detailsSettingsDisabled: $('client-details-settings').disabled,
      badge: $('client-disposition').textContent,
      badgeClass: $('client-disposition').className,
      contentVersion: $('content-version').textContent,
      maintenanceShown: shown('maintenance'),
      maintenanceMessage: $('maintenance-message').textContent,
      pollShown: shown('maintenance-poll'),
      loginButton: $('login-button').querySelector('.button-label').textContent,
      loginDisabled: $('login-button').disabled,
      loginError: $('login-error').textContent,
      actionError: $('action-error').textContent,
      progressShown: shown('progress-wrap'),
      progressText: $('progress-copy').textContent,
      resetOpen: $('password-reset-dialog').open,
    };
  });
}

export async function readProgress(page) {
  return page.evaluate(() => {
    const track = document.querySelector('.progress-track');
    return {
      shown: !document.getElementById('progress-wrap').classList.contains('hidden'),
      text: document.getElementById('progress-copy').textContent,
      indeterminate: track.classList.contains('indeterminate'),
      width: document.getElementById('progress-bar').style.width,
      label: track.getAttribute('aria-label'),
      valueNow: track.getAttribute('aria-valuenow'),
      valueText: track.getAttribute('aria-valuetext'),
    };
  });
}

export const emit = (page, name, payload) =>
  page.evaluate(([n, p]) => window.__stub.emit(n, p), [name, payload]);

export const calls = (page, name) =>
  page.evaluate((n) => window.__stub.calls.filter((c) => !n || c.name === n), name);

export const settle = (page, name, outcome) =>
  page.evaluate(([n, o]) => window.__stub.settle(n, o), [name, outcome]);

// Lets pending promise callbacks run (a few macrotask turns).
// Answers of the scripted bridge settle within microtasks, which drain before the next
// evaluation; this needs no timer, so it also works with a paused clock.
export async function flush(page) {
  await page.evaluate(() => Promise.resolve());
  await page.evaluate(() => Promise.resolve());
}
