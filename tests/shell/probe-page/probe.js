// Runs in the probe page: exercises the bridge and the page's limits, reporting each finding to
// the stub back end through the bridge itself ("report"), then asks it to close the window.
'use strict';
const bridgeAtFirstScript = typeof window.__QELVO__ === 'object' && window.__QELVO__ !== null;

const bridge = window.__QELVO__;
const report = (name, value) => bridge.core.invoke('report', { name, value });
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const settle = (promise) =>
  promise.then((value) => ({ resolved: true, value }), (error) => ({ resolved: false, error }));

async function checkBridge() {
  await report('bridge-before-page-script', bridgeAtFirstScript);
  await report('bridge-frozen', Object.isFrozen(bridge) && Object.isFrozen(bridge.core));
  await report('echo', await settle(bridge.core.invoke('echo', { a: 1, b: 'x', c: [true, null] })));
  await report('echo-no-args', await settle(bridge.core.invoke('echo')));
  const failed = await settle(bridge.core.invoke('fail', { text: 'boom' }));
  await report('fail', { resolved: failed.resolved, type: typeof failed.error, text: String(failed.error) });
  const unknown = await settle(bridge.core.invoke('no_such_command'));
  await report('unknown', { resolved: unknown.resolved, text: String(unknown.error) });
}

// The answer of "emit" reaches the page after every event emitted before it: once it has
// resolved, the page has taken the whole burst.
async function checkEvents() {
  const seen = [];
  const record = (event) => { seen.push({ event: event.event, payload: event.payload }); };
  await bridge.event.listen('state-changed', record);
  await bridge.event.listen('download-progress', record);
  const unlisten = await bridge.event.listen('download-progress', () => {});
  unlisten();
  await bridge.core.invoke('emit', { count: 500 });
  await report('events', seen);
}

// Each case: the back end emits "state-changed" with an older state, then answers the command with
// a newer one ("error-then-state": fails, and get_state answers the newer one). Like the launcher's
// page, the probe renders whatever arrives last, events and answers alike; it must end on the
// newer state. "in-flight" first emits an event whose listener tells the back end it has started
// and keeps the page busy, so that batch is still being evaluated when the older state is emitted
// and the answer is produced. "answer-then-event" is the other way round: the answer carries the
// older state and the newer one is emitted right after it; the page takes the answer in a promise
// reaction, which must not run after the later event's listener. Each round ends with "quiet",
// whose answer comes after everything the round's command produced.
async function checkOrdering(rounds) {
  let last = null;
  await bridge.event.listen('state-changed', (event) => { last = event.payload.seq; });
  await bridge.event.listen('hold', (event) => {
    bridge.core.invoke('holding');
    const until = Date.now() + event.payload.ms;
    while (Date.now() < until) { /* the page is busy with this batch */ }
  });
  const results = {};
  for (const mode of ['in-flight', 'queued', 'nothing', 'error-then-state', 'answer-then-event']) {
    const endings = [];
    for (let round = 0; round < rounds; ++round) {
      const older = 2 * round + 1;
      const newer = 2 * round + 2;
      last = null;
      const answered = await settle(bridge.core.invoke('order', { mode, older, newer, holdMs: 300 }));
      if (answered.resolved) {
        last = answered.value.seq;
      } else {
        last = (await bridge.core.invoke('get_state', { newer })).seq;
      }
      await bridge.core.invoke('quiet');
      endings.push(last === newer ? 'newer' : last === older ? 'older' : String(last));
    }
    results[mode] = endings;
  }
  await report('ordering', results);
}

async function checkPolicy(other) {
  await report('inline-script-ran', window.inlineScriptRan === true);
  const opened = window.open(other + '/popup.html');
  await report('window-open', opened === null || opened === undefined);
  const link = document.getElementById('away');
  link.href = other + '/link.html';
  link.click();
  const blank = document.getElementById('away-blank');
  blank.href = other + '/blank.html';
  blank.click();
  await sleep(300);
  try {
    window.location.href = other + '/assign.html';
  } catch (error) { /* refused */ }
  await sleep(300);
  try {
    window.location.href = 'file:///etc/hostname';
  } catch (error) { /* refused */ }
  await sleep(300);
  await report('still-on-app-origin', window.location.href);
  const frame = document.createElement('iframe');
  frame.src = other + '/frame.html';
  document.body.appendChild(frame);
  const fetched = await settle(fetch(other + '/fetch.txt'));
  await report('cross-origin-fetch', fetched.resolved);
  await sleep(200);
  await report('confirm', confirm('leave?'));
  await report('prompt', prompt('name?'));
  alert('hello');
  await report('alert-returned', true);

  const missing = await fetch('missing-file.txt');
  await report('missing-status', missing.status);
  const script = await fetch('probe.js');
  await report('script-headers', {
    status: script.status,
    type: script.headers.get('Content-Type'),
    policy: script.headers.get('Content-Security-Policy'),
  });
  const css = await fetch('probe.css');
  await report('css-type', css.headers.get('Content-Type'));
  const image = document.getElementById('inline-image');
  await report('data-image-loaded', image.complete && image.naturalWidth === 1);
}

async function checkStorage(mode) {
  if (mode === 'write') localStorage.setItem('probe-theme', 'light');
  await report('storage', localStorage.getItem('probe-theme'));
}

async function checkPicker(start) {
  await report('picker-accept', await settle(bridge.dialog.open({ title: 'Pick a folder', defaultPath: start })));
  await report('picker-cancel', await settle(bridge.dialog.open({ title: 'Pick a folder' })));
}

async function checkWindow() {
  await report('window-start', await bridge.core.invoke('window_info'));
  await report('window-shrunk', await bridge.core.invoke('window_resize', { width: 300, height: 200 }));
  // The window takes the decorations on the main thread before the next window_info runs there.
  await bridge.core.invoke('set_window_decorations', { enabled: false });
  await report('window-undecorated', await bridge.core.invoke('window_info'));
  await bridge.core.invoke('set_window_decorations', { enabled: true });
  await report('window-decorated', await bridge.core.invoke('window_info'));
}

async function main() {
  const scenario = await bridge.core.invoke('scenario');
  try {
    if (scenario.name === 'bridge') {
      await checkBridge();
    } else if (scenario.name === 'events') {
      await checkEvents();
    } else if (scenario.name === 'policy') {
      await checkPolicy(scenario.other);
    } else if (scenario.name === 'storage-write') {
      await checkStorage('write');
    } else if (scenario.name === 'storage-read') {
      await checkStorage('read');
    } else if (scenario.name === 'picker') {
      await checkPicker(scenario.start);
    } else if (scenario.name === 'ordering') {
      await checkOrdering(scenario.rounds);
    } else if (scenario.name === 'window') {
      await checkWindow();
    }
  } catch (error) {
    await report('probe-error', String(error));
  }
  document.getElementById('status').textContent = 'done';
  await bridge.core.invoke('close');
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', main, { once: true });
} else {
  main();
}
