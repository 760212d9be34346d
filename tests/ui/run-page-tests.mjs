// Page tests of the launcher interface: headless Chromium (playwright-core, Debian's chromium)
// loads launcher-app/ui from a local server with the page's security policy; a scripted bridge
// answers the commands and pushes the events.
//
//   node tests/ui/run-page-tests.mjs
//
// Screenshots go to test-artifacts/ui/.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import { join, relative } from 'node:path';
import {
  calls, emit, ensureArtifactsDir, flush, launchBrowser, openPage, readProgress, readView,
  scenarioUrl, settle, startServer, uiRoot,
} from './harness.mjs';
import {
  currentUpdate, idleUpdate, maintenance, settingsView, signedOut, snapshot, startup,
} from './fixtures.mjs';
import { RENDER_CASES } from './render-cases.mjs';

// The whole run is bounded; a hung browser must not hang the test script.
const WATCHDOG_MS = 480000;
setTimeout(() => {
  process.stderr.write(`page tests did not finish within ${WATCHDOG_MS} ms\n`);
  process.exit(1);
}, WATCHDOG_MS).unref();

const T = { timeout: 30000 };

let server;
let origin;
let browser;

before(async () => {
  ({ server, origin } = await startServer());
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  server?.close();
});

async function withPage(config, options, body) {
  const session = await openPage(browser, origin, config, options);
  try {
    await body(session.page, session);
    assert.deepEqual(session.problems, [], 'the page reported errors');
  } finally {
    await session.close();
  }
}

function pick(object, keys) {
  return Object.fromEntries(keys.map((key) => [key, object[key]]));
}

// -----------------------------------------------------------------------------------------------

describe('start-up', () => {
  test('loads settings, then initializes and renders the sign-in view', T, async () => {
    await withPage(startup(signedOut()), {}, async (page) => {
      await page.waitForSelector('#login-view:not(.hidden)');
      const names = (await calls(page)).map((c) => c.name);
      assert.ok(names.indexOf('get_settings') < names.indexOf('initialize'));
      assert.ok(names.includes('get_launcher_update_state'));
      assert.ok(names.includes('check_launcher_update'));
      const view = await readView(page);
      assert.equal(view.loadingShown, false);
      assert.equal(view.view, 'login');
      assert.equal(await page.textContent('#platform-label'), 'Windows');
      assert.equal(await page.textContent('#installation-path'), '/games/Velmoran');
      assert.equal(await page.inputValue('#client-root'), '/games/Velmoran');
    });
  });

  test('a failed get_settings skips initialize; the error goes to the sign-in line', T, async () => {
    const config = startup(signedOut(), {
      answers: { get_settings: [{ error: 'settings.json could not be read' }] },
    });
    await withPage(config, {}, async (page) => {
      await page.waitForSelector('#login-view:not(.hidden)');
      await flush(page);
      assert.equal(await page.evaluate(() => window.__stub.count('initialize')), 0);
      assert.equal((await readView(page)).loginError, 'settings.json could not be read');
    });
  });

  // The window loads the page again after the page's process ended: the back end's start-up
  // sequence ran for the page before, so this page reads the state instead of asking for it again
  // (the back end would refuse it while an activity is set or a password reset is required).
  const reloadedStates = [
    ['a game that runs', snapshot({ activity: { kind: 'running' }, phase: { kind: 'gameRunning' } }),
      'Game running', '#launcher-view:not(.hidden)'],
    ['an update under way', snapshot({ activity: { kind: 'applying' }, phase: { kind: 'updating' },
      clientDisposition: { kind: 'updateAvailable' }, clientAction: { kind: 'applyManaged' } }),
    'Updating client', '#launcher-view:not(.hidden)'],
    ['a required password reset', signedOut({ phase: { kind: 'passwordResetRequired' },
      authentication: { kind: 'passwordResetRequired' } }), null, '#login-view:not(.hidden)'],
  ];
  for (const [what, state, title, view] of reloadedStates) {
    test(`a page loaded again shows ${what} without a second initialize`, T, async () => {
      const config = startup(state, { answers: { initialize: [{ error: 'refused' }] } });
      await withPage(config, { reloaded: true }, async (page) => {
        await page.waitForSelector(view);
        await flush(page);
        const names = (await calls(page)).map((c) => c.name);
        assert.equal(names.includes('initialize'), false);
        assert.ok(names.indexOf('get_settings') < names.indexOf('get_state'));
        const shown = await readView(page);
        if (title) assert.equal(shown.title, title);
        assert.equal(shown.actionError, '');
        assert.notEqual(shown.loginError, 'refused');
      });
    });
  }

  test('a failed initialize while signed in goes to the action error line', T, async () => {
    const config = startup(snapshot(), {
      answers: { initialize: [{ error: 'session refresh failed: 503' }] },
    });
    await withPage(config, {}, async (page) => {
      await page.waitForSelector('#launcher-view:not(.hidden)');
      await flush(page);
      const view = await readView(page);
      assert.equal(view.actionError, 'session refresh failed: 503');
      assert.equal(view.loginError, '');
    });
  });

  test('when get_state fails too the sign-in view shows the first error', T, async () => {
    const config = startup(snapshot(), {
      answers: { initialize: [{ error: 'first failure' }] },
      defaults: { get_state: { error: 'second failure' } },
    });
    await withPage(config, {}, async (page) => {
      await page.waitForSelector('#login-view:not(.hidden)');
      const view = await readView(page);
      assert.equal(view.view, 'login');
      assert.equal(view.loadingShown, false);
      assert.equal(view.loginError, 'first failure');
    });
  });

  test('text from the back end is never parsed as markup', T, async () => {
    const hostile = '<img src=x onerror="window.__owned=1">';
    const config = startup(snapshot({ username: hostile, contentVersion: hostile }), {
      answers: { initialize: [{ error: hostile }] },
      defaults: { get_state: { ok: snapshot({ username: hostile }) } },
    });
    await withPage(config, {}, async (page) => {
      await page.waitForSelector('#launcher-view:not(.hidden)');
      await flush(page);
      const result = await page.evaluate(() => ({
        images: document.querySelectorAll('img').length,
        owned: window.__owned === 1,
        username: document.getElementById('username').textContent,
        error: document.getElementById('action-error').textContent,
      }));
      assert.deepEqual(result, { images: 0, owned: false, username: hostile, error: hostile });
    });
  });
});

// -----------------------------------------------------------------------------------------------

describe('render', () => {
  test('every phase and kind of the snapshot', T, async () => {
    await withPage(startup(snapshot()), {}, async (page) => {
      await page.waitForSelector('#launcher-view:not(.hidden)');
      for (const { name, state, expect } of RENDER_CASES) {
        // Start every case from the plain signed-in state, as a fresh event would.
        await emit(page, 'state-changed', snapshot());
        await emit(page, 'state-changed', state);
        const view = await readView(page);
        assert.deepEqual(pick(view, Object.keys(expect)), expect, name);
      }
    });
  });

  test('values count only as own data properties', T, async () => {
    await withPage(startup(snapshot()), {}, async (page) => {
      await page.waitForSelector('#launcher-view:not(.hidden)');
      const titles = await page.evaluate(() => {
        const base = () => ({
          phase: { kind: 'checking' }, authentication: { kind: 'signedIn' },
          service: { kind: 'available' }, clientDisposition: { kind: 'ready' }, activity: null,
          contentContract: { kind: 'v2' }, clientAction: { kind: 'playManaged' },
          username: 'u', contentVersion: 'c', progress: null, clientSelected: true,
          gameRootConfigured: true, platformReady: true,
        });
        const out = [];
        const inherited = Object.assign(Object.create({ phase: { kind: 'checking' } }), base());
        delete inherited.phase;
        window.__stub.emit('state-changed', base());
        window.__stub.listeners['state-changed'][0]({ payload: inherited });
        out.push(document.getElementById('status-title').textContent);
        const accessor = base();
        Object.defineProperty(accessor, 'service', { get: () => ({ kind: 'available' }), enumerable: true });
        window.__stub.listeners['state-changed'][0]({ payload: accessor });
        out.push(document.getElementById('status-title').textContent);
        const kindAccessor = base();
        kindAccessor.activity = Object.defineProperty({}, 'kind', { get: () => 'verifying' });
        window.__stub.listeners['state-changed'][0]({ payload: kindAccessor });
        out.push(document.getElementById('status-title').textContent);
        window.__stub.listeners['state-changed'][0]({ payload: base() });
        out.push(document.getElementById('status-title').textContent);
        return out;
      });
      assert.deepEqual(titles, ['Launcher unavailable', 'Launcher unavailable',
        'Launcher unavailable', 'Ready to play']);
    });
  });

  test('not signed in closes the settings dialog; no launcher view closes client details', T, async () => {
    await withPage(startup(snapshot()), {}, async (page) => {
      await page.waitForSelector('#launcher-view:not(.hidden)');
      await page.click('#settings-trigger');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'client-root');
      await emit(page, 'state-changed', signedOut({ phase: { kind: 'recoveryRequired' } }));
      assert.equal(await page.evaluate(() => document.getElementById('settings-dialog').open), false);
      await page.click('#show-client-details');
      assert.equal(await page.evaluate(() => document.getElementById('client-details-dialog').open), true);
      await emit(page, 'state-changed', signedOut());
      assert.equal(await page.evaluate(() => document.getElementById('client-details-dialog').open), false);
    });
  });

  test('the client-detail block takes no space when nothing in it shows', T, async () => {
    const noClient = snapshot({ clientDisposition: { kind: 'noClientSelected' }, clientAction: null,
      clientSelected: false, gameRootConfigured: false });
    // The page may hide the download row and leave the button inside it as it was; the button
    // then counts only while its row shows.
    const hideRow = (page) => page.evaluate(
      () => document.getElementById('client-source-actions').classList.add('hidden'));
    const cases = [
      ['nothing shows', snapshot(), null, 'none'],
      ['the status copy shows', snapshot({ gameRootConfigured: false }), null, 'flex'],
      ['the download button shows', noClient, null, 'flex'],
      ['the download button shows in a hidden row', noClient, hideRow, 'none'],
    ];
    await withPage(startup(snapshot()), {}, async (page) => {
      await page.waitForSelector('#launcher-view:not(.hidden)');
      for (const [name, state, change, display] of cases) {
        await emit(page, 'state-changed', snapshot());
        await emit(page, 'state-changed', state);
        if (change) await change(page);
        const shown = await page.evaluate(() => ({
          display: getComputedStyle(document.querySelector('.client-detail')).display,
          button: document.getElementById('supported-client-download').classList.contains('hidden'),
        }));
        assert.equal(shown.display, display, name);
        if (state === noClient) assert.equal(shown.button, false, name);
      }
    });
  });

  test('the hero caption hides while a banner shows', T, async () => {
    await withPage(startup(snapshot()), {}, async (page) => {
      await page.waitForSelector('#launcher-view:not(.hidden)');
      const captionDisplay = () => page.evaluate(
        () => getComputedStyle(document.querySelector('.hero-caption')).display);
      assert.notEqual(await captionDisplay(), 'none');
      await emit(page, 'state-changed', maintenance('Down.', false));
      assert.equal(await captionDisplay(), 'none');
    });
  });
});

// -----------------------------------------------------------------------------------------------

describe('main action', () => {
  test('Play: intent presentation while pending, then the answer is rendered', T, async () => {
    const config = startup(snapshot(), { answers: { play: [{ defer: true }] } });
    await withPage(config, {}, async (page) => {
      await page.waitForSelector('#main-action:not([disabled])');
      await page.click('#main-action');
      let view = await readView(page);
      assert.equal(view.title, 'Launching game');
      assert.equal(view.titleClass, 'status-title update');
      assert.equal(view.mainText, 'Launching…');
      assert.equal(view.mainDisabled, true);
      assert.equal(view.logoutDisabled, true);
      assert.deepEqual(pick(await readProgress(page), ['shown', 'text', 'indeterminate', 'label']),
        { shown: true, text: 'Launching…', indeterminate: true, label: 'Preparing launch: Client files' });
      // A state event while the command is pending is rendered at once.
      await emit(page, 'state-changed', snapshot({ activity: { kind: 'verifying' } }));
      view = await readView(page);
      assert.equal(view.title, 'Launching game');
      await settle(page, 'play', { ok: snapshot({ activity: { kind: 'running' }, phase: { kind: 'gameRunning' } }) });
      await flush(page);
      view = await readView(page);
      assert.equal(view.title, 'Game running');
      assert.equal(view.mainText, 'Playing');
      assert.equal(view.progressShown, false);
    });
  });

  test('a refused command reads the state again and shows the text', T, async () => {
    const refusal = 'play is allowed only when the signed required client and platform are ready';
    const config = startup(snapshot(), { answers: { play: [{ error: refusal }] } });
    await withPage(config, {}, async (page) => {
      await page.waitForSelector('#main-action:not([disabled])');
      await page.click('#main-action');
      await flush(page);
      const view = await readView(page);
      assert.equal(view.actionError, refusal);
      assert.equal(view.title, 'Ready to play');
      assert.equal(view.mainDisabled, false);
      const names = (await calls(page)).map((c) => c.name);
      assert.ok(names.lastIndexOf('get_state') > names.indexOf('play'));
    });
  });

  test('the error goes to the sign-in line when the new state is signed out', T, async () => {
    const config = startup(snapshot(), {
      answers: { play: [{ error: 'session expired' }] },
      defaults: { get_state: { ok: signedOut() } },
    });
    await withPage(config, {}, async (page) => {
      await page.waitForSelector('#main-action:not([disabled])');
      await page.click('#main-action');
      await page.waitForSelector('#login-view:not(.hidden)');
      const view = await readView(page);
      assert.equal(view.loginError, 'session expired');
      assert.equal(view.actionError, '');
    });
  });

  test('Repair starts the repair intent with the managed progress', T, async () => {
    const damaged = snapshot({ clientDisposition: { kind: 'repairAvailable' },
      clientAction: { kind: 'applyManaged' } });
    const config = startup(damaged, { answers: { update_client: [{ defer: true }] } });
    await withPage(config, {}, async (page) => {
      await page.waitForSelector('#main-action:not([disabled])');
      await page.click('#main-action');
      const view = await readView(page);
      assert.equal(view.title, 'Repairing client');
      assert.equal(view.mainText, 'Repairing…');
      assert.deepEqual(pick(await readProgress(page), ['text', 'indeterminate', 'width', 'label']),
        { text: 'Client files · 0%', indeterminate: false, width: '0%',
          label: 'Repairing client: Client files' });
      assert.deepEqual((await calls(page, 'update_client')).map((c) => c.args), [{}]);
      await settle(page, 'update_client', { ok: snapshot() });
      await flush(page);
      assert.equal((await readView(page)).title, 'Ready to play');
    });
  });

  test('Retry runs refresh_status without an intent', T, async () => {
    const stopped = snapshot({ clientDisposition: null, clientAction: null });
    const config = startup(stopped, { answers: { refresh_status: [{ defer: true }] } });
    await withPage(config, {}, async (page) => {
      await page.waitForSelector('#main-action:not([disabled])');
      await page.evaluate(() => {
        document.getElementById('action-error').textContent = 'old';
      });
      await page.click('#main-action');
      const view = await readView(page);
      assert.equal(view.mainDisabled, true);
      assert.equal(view.mainText, 'Retry');
      assert.equal(view.actionError, '');
      assert.equal(view.progressShown, false);
      await settle(page, 'refresh_status', { ok: snapshot() });
      await flush(page);
      assert.equal((await readView(page)).mainText, 'Play');
    });
  });

  test('a disabled or unnamed main action calls nothing', T, async () => {
    await withPage(startup(snapshot({ gameRootConfigured: false })), {}, async (page) => {
      await page.waitForSelector('#launcher-view:not(.hidden)');
      await page.evaluate(() => document.getElementById('main-action').click());
      await flush(page);
      const names = (await calls(page)).map((c) => c.name);
      assert.ok(!names.includes('play') && !names.includes('update_client'));
    });
  });
});

// -----------------------------------------------------------------------------------------------

describe('game exit', () => {
  const cases = [
    [{ exitCode: 255, error: null }, 'The game exited with code 255 (0x000000FF).'],
    [{ exitCode: -1073741819, error: null }, 'The game exited with code -1073741819 (0xC0000005).'],
    [{ exitCode: 3, error: 'the game watch failed' }, 'the game watch failed'],
    [{ exitCode: 0, error: null }, ''],
    [{ exitCode: null, error: '' }, ''],
  ];
  test('exit codes and errors on the action line, then the state', T, async () => {
    await withPage(startup(snapshot({ activity: { kind: 'running' } })), {}, async (page) => {
      await page.waitForSelector('#launcher-view:not(.hidden)');
      for (const [payload, text] of cases) {
        await page.evaluate(() => { document.getElementById('action-error').textContent = ''; });
        await emit(page, 'state-changed', snapshot({ activity: { kind: 'running' } }));
        await emit(page, 'game-exited', { processId: 4242, ...payload, state: snapshot() });
        const view = await readView(page);
        assert.equal(view.actionError, text, JSON.stringify(payload));
        assert.equal(view.title, 'Ready to play');
      }
    });
  });

  // Whose game ended: the event names the launch (the Play) that started the game, and every state
  // names the newest launch. A game started before the player's last Play (its number up to the
  // one the page knew when Play was pressed) ends without writing over that Play's view; the
  // Play's own game, or a game while no Play was pressed since, is reported. A wait that failed is
  // always reported. `play` is what the page's Play gets (an answer, an error with the state read
  // after it, or nothing yet), `known` the launch number the page starts with.
  const refused = 'play is allowed only when the signed required client and platform are ready';
  const ticketFailed = 'play ticket request returned HTTP 400 Bad Request';
  const startFailed = 'a background task failed: the job failed: game start fault point';
  const at = (launchNumber, overrides = {}) => snapshot({ launchNumber, ...overrides });
  const abandoned = (launchNumber) => at(launchNumber, { clientAction: null,
    clientDisposition: null });
  const statusCheck = (launchNumber) => at(launchNumber, { clientAction: null,
    service: { kind: 'checking' }, activity: { kind: 'verifying' } });
  const running = (launchNumber) => at(launchNumber, { clientAction: null,
    phase: { kind: 'gameRunning' }, activity: { kind: 'running' } });
  const playVerifying = (launchNumber) => at(launchNumber, { clientAction: null,
    activity: { kind: 'verifying' } });
  const crash = 'The game exited with code 3221225477 (0xC0000005).';
  const gameCases = [
    ['an older game ends after a newer Play was refused before its number',
      { known: 1, play: { error: refused, state: abandoned(1) },
        exited: { launchNumber: 1, exitCode: 1, error: null, state: at(1) } }, refused],
    ['an older game ends after a newer Play failed under its own number',
      { known: 1, play: { error: ticketFailed, state: abandoned(2) },
        exited: { launchNumber: 1, exitCode: 1, error: null, state: abandoned(2) } }, ticketFailed],
    ['an older game ends without a state after a newer Play was refused',
      { known: 1, play: { error: refused, state: abandoned(1) },
        exited: { launchNumber: 1, exitCode: 1, error: null } }, refused],
    ['an older game ends while a newer Play verifies the client',
      { known: 1, play: { pending: true },
        exited: { launchNumber: 1, exitCode: 1, error: null, state: playVerifying(2) } }, ''],
    ['an older game ends while the newer one runs',
      { known: 1, play: { ok: running(2) },
        exited: { launchNumber: 1, exitCode: 137, error: null, state: running(2) } }, ''],
    ["the failed Play's own game ends during a status check started from Ready",
      { known: 0, play: { error: startFailed, state: at(1) },
        exited: { launchNumber: 1, exitCode: 3221225477, error: null, state: statusCheck(1) } },
      crash],
    ['the current game ends during a status check started from Ready',
      { known: 1, play: null,
        exited: { launchNumber: 1, exitCode: 3221225477, error: null, state: statusCheck(1) } },
      crash],
    ['the running game ends',
      { known: 0, play: { ok: running(1) },
        exited: { launchNumber: 1, exitCode: 137, error: null, state: at(1) } },
      'The game exited with code 137 (0x00000089).'],
    ['an older game ended by a signal after a newer Play was refused',
      { known: 1, play: { error: refused, state: abandoned(1) },
        exited: { launchNumber: 1, exitCode: null, gameEnded: true,
          error: 'the game was ended by signal 9 (SIGKILL)', state: at(1) } }, refused],
    ['an older game ended with its Wine server while the newer one runs',
      { known: 1, play: { ok: running(2) },
        exited: { launchNumber: 1, exitCode: null, gameEnded: true,
          error: "the Windows program loader ended without the game's exit code",
          state: running(2) } }, ''],
    ['an older game cannot be waited for',
      { known: 1, play: { error: refused, state: abandoned(1) },
        exited: { launchNumber: 1, exitCode: null, gameEnded: false,
          error: 'Windows ticket handoff failed: denied', state: running(1) } },
      'Windows ticket handoff failed: denied'],
  ];
  for (const [what, { known, play, exited }, text] of gameCases) {
    test(`${what}: the action line reads ${JSON.stringify(text)}`, T, async () => {
      const answer = play === null ? [] : [play.pending ? { defer: true } :
        play.error ? { error: play.error } : { ok: play.ok }];
      const config = startup(at(known), { answers: { play: answer },
        defaults: { get_state: { ok: play?.state ?? exited.state ?? at(known) } } });
      await withPage(config, {}, async (page) => {
        await page.waitForSelector('#main-action:not([disabled])');
        if (play !== null) {
          await page.click('#main-action');
          await flush(page);
        }
        await emit(page, 'game-exited', { processId: 4242, ...exited });
        await flush(page);
        assert.equal((await readView(page)).actionError, text);
        if (play?.pending) {
          await settle(page, 'play', { ok: running(2) });
          await flush(page);
          assert.equal((await readView(page)).actionError, '');
        }
      });
    });
  }

  // A refused Play's error holds the action line only until something else clears or replaces
  // it: game #1 then ends and its end is shown. `act` is what the player does, `answers` what the
  // bridge answers to it, `after` the state that the game's end then carries.
  const openSettings = (page) => page.click('#settings-trigger');
  const afterRefusal = [
    ['Retry', { refresh_status: [{ ok: at(1) }] }, (page) => page.click('#main-action'), at(1)],
    ['sign out', { logout: [{ ok: signedOut({ launchNumber: 1 }) }] },
      (page) => page.click('#logout'), signedOut({ launchNumber: 1 })],
    ['Verify all files', { force_full_verification: [{ ok: at(1) }] }, async (page) => {
      await openSettings(page);
      await page.click('#force-full-verification');
    }, at(1)],
    ['the title-bar setting',
      { set_window_decorations: [{ ok: settingsView({ windowDecorations: false, sequence: 2 }) }] },
      async (page) => {
        await openSettings(page);
        await page.click('#window-decorations');
      }, abandoned(1)],
    ['a player guide that cannot open', { open_player_guide: [{ error: 'no default browser' }] },
      (page) => page.click('#open-player-guide'), abandoned(1)],
  ];
  for (const [what, answers, act, after] of afterRefusal) {
    test(`${what} after a refused Play lets the older game's end show`, T, async () => {
      const config = startup(at(1), { answers: { play: [{ error: refused }], ...answers },
        defaults: { get_state: { ok: abandoned(1) } } });
      await withPage(config, {}, async (page) => {
        await page.waitForSelector('#main-action:not([disabled])');
        await page.click('#main-action');
        await flush(page);
        assert.equal((await readView(page)).actionError, refused);
        await page.waitForSelector('#main-action[data-action="refresh_status"]:not([disabled])');
        await act(page);
        await flush(page);
        assert.notEqual((await readView(page)).actionError, refused);
        await emit(page, 'game-exited',
          { processId: 4242, launchNumber: 1, exitCode: 3221225477, error: null, state: after });
        await flush(page);
        assert.equal((await readView(page)).actionError, crash);
      });
    });
  }

  // A Play holds the action line for its outcome only until its own game (#2) has ended: game #1,
  // started before that Play, then ends and its end is shown, whether game #2 ended after the
  // Play's answer or before its error. `play` is the Play's outcome, `ownEndFirst` whether game
  // #2's end arrives while the Play is still under way.
  const ownGameEnded = [
    ['game #2 ends after its Play succeeded', { ok: running(2) }, false, ''],
    ["game #2 ends before its Play's error arrives", { error: startFailed }, true, startFailed],
  ];
  for (const [what, play, ownEndFirst, lineAfterPlay] of ownGameEnded) {
    test(`${what}: the end of the older game #1 shows`, T, async () => {
      const config = startup(at(1), { answers: { play: [{ defer: true }] },
        defaults: { get_state: { ok: at(2) } } });
      await withPage(config, {}, async (page) => {
        const gameEnds = async (launchNumber, exitCode) => {
          await emit(page, 'game-exited',
            { processId: 4242 + launchNumber, launchNumber, exitCode, error: null, state: at(2) });
          await flush(page);
        };
        await page.waitForSelector('#main-action:not([disabled])');
        await page.click('#main-action');
        await flush(page);
        if (ownEndFirst) {
          await gameEnds(2, 0);
        }
        await settle(page, 'play', play);
        await flush(page);
        assert.equal((await readView(page)).actionError, lineAfterPlay);
        if (!ownEndFirst) {
          await gameEnds(2, 0);
          assert.equal((await readView(page)).actionError, '');
        }
        await gameEnds(1, 3221225477);
        assert.equal((await readView(page)).actionError, crash);
      });
    });
  }

  // A Play refused once the session has ended puts its error on the sign-in line, so the action
  // line shows nothing of that Play: game #1's end is shown when the player is back, whether it
  // ends before or after the new sign-in.
  const endedSession = [
    ['signing in again', false],
    ['the older game ending before the new sign-in', true],
  ];
  for (const [what, endsFirst] of endedSession) {
    test(`${what} after a Play refused with the session ended lets the older game's end show`, T,
      async () => {
        const gone = signedOut({ launchNumber: 1 });
        const config = startup(at(1), { answers: { play: [{ error: refused }],
          login: [{ ok: at(1) }] }, defaults: { get_state: { ok: gone } } });
        await withPage(config, {}, async (page) => {
          const gameEnds = async (state) => {
            await emit(page, 'game-exited',
              { processId: 4242, launchNumber: 1, exitCode: 3221225477, error: null, state });
            await flush(page);
          };
          await page.waitForSelector('#main-action:not([disabled])');
          await page.click('#main-action');
          await flush(page);
          assert.deepEqual(pick(await readView(page), ['view', 'loginError', 'actionError']),
            { view: 'login', loginError: refused, actionError: '' });
          if (endsFirst) {
            await gameEnds(gone);
          }
          await page.fill('#login-username', 'aster');
          await page.fill('#login-password', 'pw');
          await page.click('#login-button');
          await page.waitForSelector('#launcher-view:not(.hidden)');
          await flush(page);
          if (!endsFirst) {
            await gameEnds(at(1));
          }
          assert.equal((await readView(page)).actionError, crash);
        });
      });
  }

  test('without a state in the payload the page reads get_state', T, async () => {
    await withPage(startup(snapshot()), {}, async (page) => {
      await page.waitForSelector('#launcher-view:not(.hidden)');
      const before = await page.evaluate(() => window.__stub.count('get_state'));
      await emit(page, 'game-exited', { processId: 1, exitCode: 0, error: null });
      await flush(page);
      assert.equal(await page.evaluate(() => window.__stub.count('get_state')), before + 1);
    });
  });
});

// -----------------------------------------------------------------------------------------------

describe('maintenance poll', () => {
  const down = maintenance('Scheduled maintenance.', true);

  test('polls 10 s after each render, one at a time, measured from the end', T, async () => {
    const config = startup(down, {
      defaults: { poll_service: { error: 'still down' }, get_state: { ok: down } },
    });
    await withPage(config, { clock: true }, async (page) => {
      await page.waitForSelector('#maintenance:not(.hidden)');
      const polls = () => page.evaluate(() => window.__stub.count('poll_service'));
      assert.equal((await readView(page)).pollShown, true);
      await page.clock.runFor(9999);
      assert.equal(await polls(), 0);
      await page.clock.runFor(1);
      await flush(page);
      assert.equal(await polls(), 1);
      // The failed poll read the state again and showed no error.
      assert.equal((await readView(page)).actionError, '');
      await page.clock.runFor(9999);
      assert.equal(await polls(), 1);
      await page.clock.runFor(1);
      await flush(page);
      assert.equal(await polls(), 2);
    });
  });

  test('a slow poll is not overlapped; the next starts 10 s after it ended', T, async () => {
    const config = startup(down, { answers: { poll_service: [{ defer: true }] },
      defaults: { poll_service: { ok: down } } });
    await withPage(config, { clock: true }, async (page) => {
      await page.waitForSelector('#maintenance:not(.hidden)');
      const polls = () => page.evaluate(() => window.__stub.count('poll_service'));
      await page.clock.runFor(10000);
      await flush(page);
      assert.equal(await polls(), 1);
      // State events during the poll render but schedule nothing.
      await emit(page, 'state-changed', down);
      await page.clock.runFor(30000);
      assert.equal(await polls(), 1);
      await settle(page, 'poll_service', { ok: down });
      await flush(page);
      await page.clock.runFor(9999);
      assert.equal(await polls(), 1);
      await page.clock.runFor(1);
      await flush(page);
      assert.equal(await polls(), 2);
    });
  });

  test('leaving maintenance stops polling', T, async () => {
    await withPage(startup(down, { defaults: { poll_service: { ok: snapshot() } } }),
      { clock: true }, async (page) => {
        await page.waitForSelector('#maintenance:not(.hidden)');
        await page.clock.runFor(10000);
        await flush(page);
        const view = await readView(page);
        assert.equal(view.maintenanceShown, false);
        assert.equal(view.title, 'Ready to play');
        await page.clock.runFor(60000);
        assert.equal(await page.evaluate(() => window.__stub.count('poll_service')), 1);
      });
  });

  test('without autoRetry nothing polls', T, async () => {
    await withPage(startup(maintenance('Down.', false)), { clock: true }, async (page) => {
      await page.waitForSelector('#maintenance:not(.hidden)');
      assert.equal((await readView(page)).pollShown, false);
      await page.clock.runFor(60000);
      assert.equal(await page.evaluate(() => window.__stub.count('poll_service')), 0);
    });
  });

  test('an inactive window stops polling; becoming active polls at once', T, async () => {
    const config = startup(down, { defaults: { poll_service: { ok: down } } });
    await withPage(config, { clock: true }, async (page) => {
      await page.waitForSelector('#maintenance:not(.hidden)');
      const polls = () => page.evaluate(() => window.__stub.count('poll_service'));
      await page.evaluate(() => {
        window.__stub.focused = false;
        window.dispatchEvent(new Event('blur'));
      });
      assert.equal((await readView(page)).pollShown, false);
      await page.clock.runFor(60000);
      assert.equal(await polls(), 0);
      await page.evaluate(() => {
        window.__stub.focused = true;
        window.dispatchEvent(new Event('focus'));
      });
      await flush(page);
      assert.equal(await polls(), 1);
      assert.equal((await readView(page)).pollShown, true);
      await page.clock.runFor(10000);
      await flush(page);
      assert.equal(await polls(), 2);
    });
  });
});

// -----------------------------------------------------------------------------------------------

describe('theme', () => {
  test('toggle switches, stores and relabels; the choice survives a reload', T, async () => {
    await withPage(startup(signedOut()), {}, async (page) => {
      const read = () => page.evaluate(() => ({
        theme: document.documentElement.getAttribute('data-theme'),
        label: document.getElementById('theme-toggle').getAttribute('aria-label'),
        stored: localStorage.getItem('corvane-launcher-theme'),
        bg: getComputedStyle(document.body).backgroundColor,
      }));
      assert.deepEqual(await read(), { theme: 'dark', label: 'Switch to light theme', stored: null,
        bg: 'rgb(9, 9, 11)' });
      await page.click('#theme-toggle');
      assert.deepEqual(await read(), { theme: 'light', label: 'Switch to dark theme',
        stored: 'light', bg: 'rgb(250, 250, 247)' });
      await page.goto(scenarioUrl(origin, { ...startup(signedOut()), keepStorage: true }),
        { waitUntil: 'load' });
      assert.deepEqual(await read(), { theme: 'light', label: 'Switch to dark theme',
        stored: 'light', bg: 'rgb(250, 250, 247)' });
      await page.click('#theme-toggle');
      assert.equal((await read()).stored, 'dark');
    });
  });

  // "Select game folder" stands in for the main action and looks like it, hovered too. Hovering
  // it only brightens it: the rules that apply to it once hovered set nothing but the filter. (A
  // hover rule setting more would be hidden in the light theme by the light filled look's greater
  // weight, yet it shows in the dark one.)
  const filled = { dark: 'rgb(244, 244, 242)', light: 'rgb(255, 254, 248)' };
  // Each style rule of the page (in a media rule that applies) whose selector matches the folder
  // button, with the properties it sets.
  const folderButtonRules = (page) => page.evaluate(() => {
    const button = document.getElementById('select-game-folder');
    const found = [];
    const walk = (rules) => {
      for (const rule of rules) {
        if (rule instanceof CSSStyleRule) {
          if (button.matches(rule.selectorText)) {
            found.push({ selector: rule.selectorText, properties: Array.from(rule.style) });
          }
        } else if (rule instanceof CSSMediaRule) {
          if (matchMedia(rule.conditionText).matches) walk(rule.cssRules);
        } else if (rule.cssRules) {
          walk(rule.cssRules);
        }
      }
    };
    for (const sheet of document.styleSheets) walk(sheet.cssRules);
    return found;
  });
  for (const theme of ['dark', 'light']) {
    test(`the hovered folder button keeps the filled look, ${theme}`, T, async () => {
      const noClient = snapshot({ clientDisposition: { kind: 'noClientSelected' },
        clientAction: null, clientSelected: false, gameRootConfigured: false });
      await withPage(startup(noClient, { storedTheme: theme }), {}, async (page) => {
        await page.waitForSelector('#select-game-folder:not(.hidden):not([disabled])');
        await page.mouse.move(0, 0);
        const resting = (await folderButtonRules(page)).map((rule) => rule.selector);
        await page.hover('#select-game-folder');
        const look = await page.evaluate(() => {
          const button = document.getElementById('select-game-folder');
          const style = getComputedStyle(button);
          return { hovered: button.matches(':hover'), background: style.backgroundColor,
            border: style.borderTopColor, color: style.color, filter: style.filter };
        });
        assert.deepEqual(look, { hovered: true, background: filled[theme], border: filled[theme],
          color: 'rgb(23, 23, 27)', filter: 'brightness(1.1)' });
        const hoverRules = (await folderButtonRules(page))
          .filter((rule) => !resting.includes(rule.selector));
        assert.ok(hoverRules.length > 0, 'no rule applies once hovered');
        assert.deepEqual(hoverRules.filter((rule) => rule.properties.some((p) => p !== 'filter'))
          .map((rule) => rule.selector), [], 'hover rules that set more than the filter');
      });
    });
  }

  for (const [stored, theme] of [['light', 'light'], ['dark', 'dark'], ['Light', 'dark'],
    ['LIGHT', 'dark'], ['blue', 'dark']]) {
    test(`stored value ${JSON.stringify(stored)} gives ${theme}`, T, async () => {
      await withPage(startup(signedOut(), { storedTheme: stored }), {}, async (page) => {
        assert.equal(await page.getAttribute('html', 'data-theme'), theme);
      });
    });
  }
});

// -----------------------------------------------------------------------------------------------

describe('client progress', () => {
  test('verification progress: percentages, labels, the sweep and clamping', T, async () => {
    await withPage(startup(snapshot({ activity: { kind: 'verifying' } })), {}, async (page) => {
      await page.waitForSelector('#progress-wrap:not(.hidden)');
      assert.deepEqual(pick(await readProgress(page), ['text', 'indeterminate', 'label', 'valueNow']),
        { text: 'Starting…', indeterminate: true, label: 'Client work in progress', valueNow: null });
      const steps = [
        [{ targetId: 'game-pak', completed: 50, total: 200 }, 'Game archive · 25%', '25%', 'Verifying Game archive'],
        [{ targetId: 'client-compact', completed: 1, total: 3 }, 'Client database · 33%', '33%', 'Verifying Client database'],
        [{ targetId: 'cry-system', completed: 900, total: 100 }, 'System library · 100%', '100%', 'Verifying System library'],
        [{ targetId: 'cry-render-d3d10', completed: -5, total: 100 }, 'Render library · 0%', '0%', 'Verifying Render library'],
        [{ targetId: 'something-else', completed: 7, total: 10 }, 'Client file · 70%', '70%', 'Verifying Client file'],
      ];
      for (const [payload, text, width, label] of steps) {
        await emit(page, 'verification-progress', payload);
        const progress = await readProgress(page);
        assert.deepEqual(pick(progress, ['text', 'width', 'label', 'indeterminate', 'valueText']),
          { text, width, label, indeterminate: false, valueText: text });
      }
      await emit(page, 'verification-progress', { targetId: 'game-pak', completed: 0, total: 0 });
      assert.deepEqual(pick(await readProgress(page), ['text', 'indeterminate', 'width']),
        { text: 'Starting…', indeterminate: true, width: '' });
      // A render with the same activity keeps the bar where the events left it.
      await emit(page, 'download-progress', { downloaded: 512, total: 1024 });
      assert.equal((await readProgress(page)).text, '50%');
      await emit(page, 'state-changed', snapshot({ activity: { kind: 'verifying' } }));
      assert.equal((await readProgress(page)).text, '50%');
      // Another activity restarts the group.
      await emit(page, 'state-changed', snapshot({ activity: { kind: 'savingRepairData' } }));
      assert.equal((await readProgress(page)).text, 'Starting…');
      // The game running hides it.
      await emit(page, 'state-changed', snapshot({ activity: { kind: 'running' } }));
      assert.deepEqual(pick(await readProgress(page), ['shown', 'text', 'label', 'valueNow']),
        { shown: false, text: '0%', label: 'Client progress', valueNow: '0' });
    });
  });

  test('during Play only the game archive and repair data are shown', T, async () => {
    const config = startup(snapshot(), { answers: { play: [{ defer: true }] } });
    await withPage(config, {}, async (page) => {
      await page.waitForSelector('#main-action:not([disabled])');
      await page.click('#main-action');
      await emit(page, 'state-changed', snapshot({ activity: { kind: 'verifying' } }));
      assert.equal((await readProgress(page)).text, 'Launching…');
      await emit(page, 'verification-progress', { targetId: 'cry-system', completed: 5, total: 10 });
      assert.equal((await readProgress(page)).text, 'Launching…');
      await emit(page, 'verification-progress', { targetId: 'game-pak', completed: 3, total: 4 });
      assert.deepEqual(pick(await readProgress(page), ['text', 'label']),
        { text: 'Game archive · 75%', label: 'Preparing launch: Game archive' });
      await emit(page, 'verification-progress', { targetId: 'repair-source', completed: 1, total: 1 });
      assert.equal((await readProgress(page)).text, 'Repair data · 100%');
      await emit(page, 'state-changed', snapshot({ activity: { kind: 'launching' } }));
      assert.deepEqual(pick(await readProgress(page), ['text', 'indeterminate']),
        { text: 'Launching…', indeterminate: true });
      await settle(page, 'play', { ok: snapshot({ activity: { kind: 'running' } }) });
    });
  });

  test('a managed update follows only the overall percentage up to complete', T, async () => {
    const outdated = snapshot({ clientDisposition: { kind: 'updateAvailable' },
      clientAction: { kind: 'applyManaged' } });
    const config = startup(outdated, { answers: { update_client: [{ defer: true }] } });
    await withPage(config, {}, async (page) => {
      await page.waitForSelector('#main-action:not([disabled])');
      await page.click('#main-action');
      assert.equal((await readProgress(page)).text, 'Client files · 0%');
      await emit(page, 'state-changed', { ...outdated, activity: { kind: 'verifying' } });
      await emit(page, 'managed-operation-progress', { completed: 7, targetId: 'client-compact', total: 100 });
      assert.deepEqual(pick(await readProgress(page), ['text', 'label', 'valueNow']),
        { text: 'Client database · 7%', label: 'Updating client: Client database', valueNow: '7' });
      await emit(page, 'download-progress', { downloaded: 1, total: 2 });
      await emit(page, 'verification-progress', { targetId: 'game-pak', completed: 1, total: 2 });
      assert.equal((await readProgress(page)).text, 'Client database · 7%');
      // The activity changes within the same managed update: the bar stays.
      await emit(page, 'state-changed', { ...outdated, activity: { kind: 'applying' } });
      assert.equal((await readProgress(page)).text, 'Client database · 7%');
      await emit(page, 'managed-operation-progress', { completed: 91, targetId: 'unknown-id', total: 100 });
      assert.equal((await readProgress(page)).text, 'Client files · 91%');
      await emit(page, 'managed-operation-progress', { completed: 100, targetId: 'complete', total: 100 });
      assert.deepEqual(pick(await readProgress(page), ['text', 'width', 'indeterminate']),
        { text: 'Complete · 100%', width: '100%', indeterminate: false });
      assert.equal((await readView(page)).title, 'Updating client');
      await settle(page, 'update_client', { ok: snapshot() });
      await flush(page);
      assert.equal((await readProgress(page)).shown, false);
    });
  });

  test('managed progress is ignored without an update or repair intent', T, async () => {
    await withPage(startup(snapshot({ activity: { kind: 'applying' } })), {}, async (page) => {
      await page.waitForSelector('#progress-wrap:not(.hidden)');
      await emit(page, 'managed-operation-progress', { completed: 50, targetId: 'game-pak', total: 100 });
      assert.equal((await readProgress(page)).text, 'Starting…');
    });
  });

  test('full verification from the settings dialog', T, async () => {
    const config = startup(snapshot(), { answers: { force_full_verification: [{ defer: true }] } });
    await withPage(config, {}, async (page) => {
      await page.waitForSelector('#launcher-view:not(.hidden)');
      await page.click('#settings-trigger');
      await page.click('#force-full-verification');
      assert.equal(await page.evaluate(() => document.getElementById('settings-dialog').open), false);
      let view = await readView(page);
      assert.equal(view.title, 'Verifying all files');
      assert.equal(view.mainText, 'Verifying…');
      assert.deepEqual(pick(await readProgress(page), ['text', 'label']),
        { text: 'Starting full verification…', label: 'Full verification: Client files' });
      await emit(page, 'state-changed', snapshot({ activity: { kind: 'verifying' } }));
      await emit(page, 'verification-progress', { targetId: 'cry-system', completed: 1, total: 2 });
      assert.equal((await readProgress(page)).label, 'Full verification: System library');
      await settle(page, 'force_full_verification', { error: 'the client folder changed' });
      await flush(page);
      view = await readView(page);
      assert.equal(view.actionError, 'the client folder changed');
      assert.equal(view.progressShown, false);
      assert.equal(await page.textContent('#settings-error'), '');
    });
  });

  test('reduced motion stops the spinners and the sweep', T, async () => {
    await withPage(startup(snapshot({ activity: { kind: 'verifying' } })),
      { reducedMotion: 'reduce' }, async (page) => {
        await page.waitForSelector('#progress-wrap:not(.hidden)');
        const motion = await page.evaluate(() => {
          const bar = getComputedStyle(document.getElementById('progress-bar'));
          const spin = getComputedStyle(document.querySelector('.loading-view .spinner'));
          return [bar.animationDuration, bar.animationIterationCount, spin.animationIterationCount];
        });
        assert.deepEqual(motion, ['1e-05s', '1', '1']);
      });
  });
});

// -----------------------------------------------------------------------------------------------

describe('sign-in, settings and dialogs', () => {
  test('sign-in sends the fields as typed, then loads the settings', T, async () => {
    const config = startup(signedOut(), { answers: { login: [{ ok: snapshot() }] } });
    await withPage(config, {}, async (page) => {
      await page.waitForSelector('#login-view:not(.hidden)');
      await page.fill('#login-username', '  aster ');
      await page.fill('#login-password', 'correct horse');
      await page.click('#login-button');
      await page.waitForSelector('#launcher-view:not(.hidden)');
      await flush(page);
      assert.deepEqual((await calls(page, 'login')).map((c) => c.args),
        [{ username: '  aster ', password: 'correct horse' }]);
      assert.equal(await page.inputValue('#login-password'), '');
      assert.equal(await page.evaluate(() => window.__stub.count('get_settings')), 2);
    });
  });

  test('a failed sign-in empties the password and keeps the user name', T, async () => {
    const config = startup(signedOut(), {
      answers: { login: [{ error: 'invalid username or password' }] },
    });
    await withPage(config, {}, async (page) => {
      await page.waitForSelector('#login-view:not(.hidden)');
      await page.fill('#login-username', 'aster');
      await page.fill('#login-password', 'wrong');
      await page.click('#login-button');
      await flush(page);
      const view = await readView(page);
      assert.equal(view.loginError, 'invalid username or password');
      assert.equal(view.loginButton, 'Sign in');
      assert.equal(view.loginDisabled, false);
      assert.equal(await page.inputValue('#login-password'), '');
      assert.equal(await page.inputValue('#login-username'), 'aster');
    });
  });

  test('a refused folder change shows in the settings line and, after get_state, the action line', T, async () => {
    const refusal = 'cannot change the client folder while a client operation is active';
    const config = startup(snapshot(), { answers: { set_client_root: [{ error: refusal }] } });
    await withPage(config, {}, async (page) => {
      await page.waitForSelector('#launcher-view:not(.hidden)');
      await page.click('#settings-trigger');
      await page.fill('#client-root', '  /other/folder  ');
      await page.press('#client-root', 'Enter');
      await flush(page);
      assert.deepEqual((await calls(page, 'set_client_root')).map((c) => c.args),
        [{ clientRoot: '/other/folder' }]);
      assert.equal(await page.textContent('#settings-error'), refusal);
      assert.equal((await readView(page)).actionError, refusal);
      assert.equal(await page.inputValue('#client-root'), '/games/Velmoran');
    });
  });

  test('the folder picker: cancel does nothing; a path is saved untrimmed', T, async () => {
    const picked = ' /games/Velmoran r208022';
    const config = startup(snapshot({ clientDisposition: { kind: 'noClientSelected' } }), {
      answers: {
        'dialog.open': [{ ok: null }, { ok: picked }, { ok: 42 }],
        set_client_root: [{ ok: settingsView({ clientRoot: picked }) }],
        refresh_status: [{ ok: snapshot() }],
      },
    });
    await withPage(config, {}, async (page) => {
      await page.waitForSelector('#select-game-folder:not(.hidden)');
      await page.click('#select-game-folder');
      await flush(page);
      assert.equal((await calls(page, 'set_client_root')).length, 0);
      assert.equal((await readView(page)).actionError, '');
      await page.click('#select-game-folder');
      await flush(page);
      const opened = await calls(page, 'dialog.open');
      assert.deepEqual(opened[1].args, { directory: true, multiple: false,
        title: 'Select Velmoran client folder', defaultPath: '/games/Velmoran' });
      assert.deepEqual((await calls(page, 'set_client_root')).map((c) => c.args), [{ clientRoot: picked }]);
      assert.equal(await page.textContent('#installation-path'), picked);
      assert.equal((await readView(page)).title, 'Ready to play');
      await page.click('#settings-trigger');
      await page.click('#browse-client-root');
      await flush(page);
      assert.equal(await page.textContent('#settings-error'),
        'Error: The folder picker returned an invalid path.');
      assert.equal((await readView(page)).actionError,
        'Error: The folder picker returned an invalid path.');
    });
  });

  test('a failed title-bar change ticks the box again', T, async () => {
    const config = startup(snapshot(), {
      answers: { set_window_decorations: [{ error: 'the settings could not be saved' }] },
    });
    await withPage(config, {}, async (page) => {
      await page.waitForSelector('#launcher-view:not(.hidden)');
      await page.click('#settings-trigger');
      await page.click('#window-decorations');
      await flush(page);
      assert.equal(await page.isChecked('#window-decorations'), true);
      assert.equal(await page.textContent('#settings-error'), 'the settings could not be saved');
      assert.deepEqual((await calls(page, 'set_window_decorations')).map((c) => c.args),
        [{ enabled: false }]);
    });
  });

  // A page shown after the page's process ended takes "settings-changed" in place of the answer
  // of a settings command the page before it asked: the settings, then the state.
  const copy = '/games/Velmoran copy';
  const checkInterrupted = snapshot({ clientDisposition: null, contentContract: null,
    clientAction: null, contentVersion: null });
  const settingsEvents = [
    ['a new folder', { settings: settingsView({ clientRoot: copy }), state: checkInterrupted },
      { folder: copy, decorations: true, title: 'Check interrupted' }],
    ['the title bar turned off', { settings: settingsView({ windowDecorations: false }),
      state: snapshot() }, { folder: '/games/Velmoran', decorations: false, title: 'Ready to play' }],
  ];
  const shownSettings = async (page) => ({
    folder: await page.textContent('#installation-path'),
    field: await page.inputValue('#client-root'),
    decorations: await page.isChecked('#window-decorations'),
    title: (await readView(page)).title,
  });
  for (const [what, payload, expected] of settingsEvents) {
    test(`settings-changed shows ${what} and the state after it`, T, async () => {
      await withPage(startup(snapshot()), { reloaded: true }, async (page) => {
        await page.waitForSelector('#launcher-view:not(.hidden)');
        await flush(page);
        await emit(page, 'settings-changed', payload);
        assert.deepEqual(await shownSettings(page), { ...expected, field: expected.folder });
      });
    });
  }

  // An answer of get_settings read before the change that an event reports must not undo it.
  const refusal = 'the selected client cannot change while a client operation is active';
  const settingsReads = [
    ['at load', { get_settings: [{ defer: true }] }, async () => {}],
    ['after a refused folder change', { get_settings: [{ ok: settingsView() }, { defer: true }],
      set_client_root: [{ error: refusal }] }, async (page) => {
      await page.waitForSelector('#launcher-view:not(.hidden)');
      await page.click('#settings-trigger');
      await page.click('#save-client-root');
    }],
  ];
  for (const [when, answers, act] of settingsReads) {
    test(`settings-changed outlives a get_settings on its way ${when}`, T, async () => {
      await withPage(startup(snapshot(), { answers }), { reloaded: true }, async (page) => {
        await act(page);
        await page.waitForFunction(
          () => window.__stub.pending.some((entry) => entry.name === 'get_settings'));
        await emit(page, 'settings-changed',
          { settings: settingsView({ clientRoot: copy, sequence: 2 }), state: checkInterrupted });
        await settle(page, 'get_settings', { ok: settingsView({ sequence: 1 }) });
        await flush(page);
        await page.waitForSelector('#launcher-view:not(.hidden)');
        await flush(page);
        assert.equal(await page.textContent('#installation-path'), copy);
        assert.equal(await page.inputValue('#client-root'), copy);
      });
    });
  }

  // Settings arrive with answers and events in any order; the page keeps the newest by the
  // records' own numbers and shows it, the title-bar checkbox included. Each row starts with a
  // get_settings on its way (after a refused folder change, the dialog open).
  const older = settingsView({ sequence: 2, clientRoot: '/games/Velmoran old' });
  const newer = settingsView({ sequence: 3, clientRoot: copy, windowDecorations: false });
  const titleBarOff = settingsView({ sequence: 3, windowDecorations: false });
  const settingsOrders = [
    ['an answer before a newer event', [['get', older], ['event', newer]], newer],
    ['an answer before an older event', [['get', newer], ['event', older]], newer],
    ['an event before an older answer', [['event', newer], ['get', older]], newer],
    ['an event before a newer answer', [['event', older], ['get', newer]], newer],
    ['the page\'s own title-bar answer before an older get_settings answer',
      [['untick'], ['decorations', titleBarOff], ['get', older]], titleBarOff],
    ['the page\'s own title-bar answer after an older event',
      [['untick'], ['event', older], ['decorations', titleBarOff]], titleBarOff],
  ];
  for (const [order, steps, kept] of settingsOrders) {
    test(`the newest settings stay: ${order}`, T, async () => {
      const answers = { get_settings: [{ ok: settingsView({ sequence: 1 }) }, { defer: true }],
        set_client_root: [{ error: refusal }], set_window_decorations: [{ defer: true }] };
      await withPage(startup(snapshot(), { answers }), { reloaded: true }, async (page) => {
        await page.waitForSelector('#launcher-view:not(.hidden)');
        await page.click('#settings-trigger');
        await page.click('#save-client-root');
        await page.waitForFunction(
          () => window.__stub.pending.some((entry) => entry.name === 'get_settings'));
        for (const [step, record] of steps) {
          if (step === 'get') await settle(page, 'get_settings', { ok: record });
          if (step === 'event') await emit(page, 'settings-changed', { settings: record, state: snapshot() });
          if (step === 'untick') {
            await page.click('#window-decorations');
            await page.waitForFunction(() => window.__stub.pending.some(
              (entry) => entry.name === 'set_window_decorations'));
          }
          if (step === 'decorations') await settle(page, 'set_window_decorations', { ok: record });
          await flush(page);
        }
        assert.deepEqual(await shownSettings(page), { folder: kept.clientRoot,
          field: kept.clientRoot, decorations: kept.windowDecorations, title: 'Ready to play' });
      });
    });
  }

  test('the password-reset prompt opens once per requirement', T, async () => {
    const reset = signedOut({ phase: { kind: 'passwordResetRequired' },
      authentication: { kind: 'passwordResetRequired' } });
    const config = startup(reset, {
      answers: { open_required_password_reset: [{ error: 'no browser' }, { ok: null }] },
    });
    await withPage(config, {}, async (page) => {
      await page.waitForSelector('#password-reset-dialog[open]');
      await page.click('#open-password-reset');
      await flush(page);
      assert.equal(await page.textContent('#password-reset-error'), 'no browser');
      assert.equal(await page.isEnabled('#open-password-reset'), true);
      await page.click('#password-reset-dialog .secondary-button');
      const open = () => page.evaluate(() => document.getElementById('password-reset-dialog').open);
      assert.equal(await open(), false);
      await emit(page, 'state-changed', reset);
      assert.equal(await open(), false);
      await emit(page, 'state-changed', signedOut());
      await emit(page, 'state-changed', reset);
      assert.equal(await open(), true);
      assert.equal(await page.textContent('#password-reset-error'), '');
    });
  });

  test('web page errors go to their lines', T, async () => {
    const config = startup(signedOut(), {
      answers: {
        open_create_account: [{ error: 'no default browser' }],
        open_player_guide: [{ error: 'guide failed' }],
      },
    });
    await withPage(config, {}, async (page) => {
      await page.waitForSelector('#login-view:not(.hidden)');
      await page.click('#open-create-account');
      await flush(page);
      assert.equal((await readView(page)).loginError, 'no default browser');
      await page.click('#open-player-guide');
      await flush(page);
      assert.equal((await readView(page)).loginError, 'guide failed');
    });
  });

  test('client details dialog: badge, path and Open Settings', T, async () => {
    await withPage(startup(snapshot()), {}, async (page) => {
      await page.waitForSelector('#launcher-view:not(.hidden)');
      await page.click('#show-client-details');
      assert.equal(await page.getAttribute('#installation-path', 'title'), '/games/Velmoran');
      await page.click('#client-details-settings');
      const state = await page.evaluate(() => [
        document.getElementById('client-details-dialog').open,
        document.getElementById('settings-dialog').open,
      ]);
      assert.deepEqual(state, [false, true]);
      await page.keyboard.press('Escape');
      // The page hands the focus back to the settings button in a timer task after the dialog's
      // cancel, which a busy machine can run after the next evaluations.
      await page.waitForFunction(() => document.activeElement.id === 'settings-trigger', null,
        { timeout: 5000 }).catch(() => {});
      assert.deepEqual(await page.evaluate(() => [document.getElementById('settings-dialog').open,
        document.activeElement.id]), [false, 'settings-trigger']);
    });
  });
  test('sign-out renders the answer; a failure without a state goes to the sign-in line', T, async () => {
    const config = startup(snapshot(), {
      answers: { logout: [{ ok: signedOut() }, { error: 'the keyring could not be reached' }] },
    });
    await withPage(config, {}, async (page) => {
      await page.waitForSelector('#launcher-view:not(.hidden)');
      await page.evaluate(() => { document.getElementById('action-error').textContent = 'old'; });
      await page.click('#logout');
      await page.waitForSelector('#login-view:not(.hidden)');
      assert.equal((await readView(page)).actionError, '');
      // Signed in again; this time the sign-out and the state read both fail.
      await emit(page, 'state-changed', snapshot());
      await page.evaluate(() => { window.__stub.defaults.get_state = { error: 'no state' }; });
      await page.click('#logout');
      await flush(page);
      const view = await readView(page);
      assert.equal(view.loginError, 'the keyring could not be reached');
      assert.equal(view.actionError, '');
    });
  });

  test('the Proton list, its hints and Use Proton', T, async () => {
    const proton = [
      { protonPath: '/steam/Proton 9.0', displayName: 'Proton 9.0' },
      { protonPath: '/steam/Proton - Experimental', displayName: 'Proton Experimental' },
    ];
    const config = startup(snapshot(), {
      settings: { isLinux: true, protonPath: '/steam/Proton - Experimental' },
      answers: {
        detect_proton: [{ ok: proton }, { ok: [] }, { error: 'the Steam library could not be read' }],
        set_proton: [{ ok: settingsView({ isLinux: true, protonPath: '/steam/Proton 9.0' }) },
          { error: 'the Proton folder is not valid' }],
        login: [{ ok: snapshot() }, { ok: snapshot() }],
      },
    });
    await withPage(config, {}, async (page) => {
      await page.waitForSelector('#launcher-view:not(.hidden)');
      const read = () => page.evaluate(() => ({
        shown: !document.getElementById('proton-setting').classList.contains('hidden'),
        options: [...document.getElementById('proton-select').options].map(
          (o) => [o.value, o.textContent, o.selected]),
        hint: document.getElementById('proton-help').textContent,
        platform: document.getElementById('platform-label').textContent,
      }));
      assert.deepEqual(await read(), {
        shown: true,
        options: [['/steam/Proton 9.0', 'Proton 9.0', false],
          ['/steam/Proton - Experimental', 'Proton Experimental', true]],
        hint: 'Steam-installed versions only. Proton Experimental is preferred.',
        platform: 'Linux · Steam Proton',
      });
      await page.click('#settings-trigger');
      await page.selectOption('#proton-select', '/steam/Proton 9.0');
      const before = await page.evaluate(() => window.__stub.count('get_state'));
      await page.click('#save-proton');
      await flush(page);
      assert.deepEqual((await calls(page, 'set_proton')).map((c) => c.args),
        [{ protonPath: '/steam/Proton 9.0' }]);
      assert.equal(await page.evaluate(() => window.__stub.count('get_state')), before + 1);
      await page.click('#save-proton');
      await flush(page);
      assert.equal(await page.textContent('#settings-error'), 'the Proton folder is not valid');
      assert.equal((await readView(page)).actionError, 'the Proton folder is not valid');
      await page.keyboard.press('Escape');
      // The settings loader runs again after a sign-in: no Proton found, then a failed search.
      await emit(page, 'state-changed', signedOut());
      await page.fill('#login-username', 'aster');
      await page.fill('#login-password', 'pw');
      await page.click('#login-button');
      await page.waitForSelector('#launcher-view:not(.hidden)');
      await flush(page);
      assert.deepEqual(pick(await read(), ['options', 'hint']), { options: [],
        hint: 'Install Proton Experimental and Steam Linux Runtime 4 from Steam Library → Tools.' });
      await emit(page, 'state-changed', signedOut());
      await page.fill('#login-password', 'pw');
      await page.click('#login-button');
      await page.waitForSelector('#launcher-view:not(.hidden)');
      await flush(page);
      assert.equal((await read()).hint, 'the Steam library could not be read');
    });
  });

  test('the settings dialog closes on its backdrop; a second open does nothing', T, async () => {
    await withPage(startup(snapshot()), {}, async (page) => {
      await page.waitForSelector('#launcher-view:not(.hidden)');
      await page.click('#settings-trigger');
      await page.evaluate(() => { document.getElementById('settings-error').textContent = 'kept'; });
      await page.evaluate(() => document.getElementById('settings-trigger').click());
      assert.equal(await page.textContent('#settings-error'), 'kept');
      // A click on the dialog element itself is a click on its backdrop.
      await page.mouse.click(5, 5);
      assert.equal(await page.evaluate(() => document.getElementById('settings-dialog').open), false);
      await page.click('#settings-trigger');
      assert.equal(await page.textContent('#settings-error'), '');
      await page.click('#settings-dialog .close-button');
      assert.equal(await page.evaluate(() => document.getElementById('settings-dialog').open), false);
    });
  });

  test('the client download and the unsupported-client guide report on their lines', T, async () => {
    const unsupported = snapshot({ clientDisposition: { kind: 'unsupportedFiles' }, clientAction: null });
    const config = startup(unsupported, {
      answers: {
        open_supported_client_download: [{ error: 'no browser for MEGA' }, { error: 'still none' }],
        open_unsupported_client_guide: [{ error: 'guide unavailable' }],
      },
    });
    await withPage(config, {}, async (page) => {
      await page.waitForSelector('#supported-client-download:not(.hidden)');
      await page.click('#supported-client-download');
      await flush(page);
      assert.equal((await readView(page)).actionError, 'no browser for MEGA');
      assert.equal(await page.textContent('#settings-error'), '');
      await page.click('#settings-trigger');
      await page.click('#settings-supported-client-download');
      await flush(page);
      assert.equal(await page.textContent('#settings-error'), 'still none');
      assert.equal((await readView(page)).actionError, 'still none');
      await page.keyboard.press('Escape');
      await page.click('#unsupported-client-help');
      await flush(page);
      assert.equal((await readView(page)).actionError, 'guide unavailable');
      const names = (await calls(page)).map((c) => c.name);
      assert.equal(names.filter((n) => n === 'get_state').length, 0);
    });
  });
});

// -----------------------------------------------------------------------------------------------

describe('the settings panel keeps the player\'s text and the dock', () => {
  const typed = '/games/Velmoran typed';
  const saved = '/games/Velmoran';
  const other = '/games/Velmoran copy';
  const titleBarOff = (sequence) => settingsView({ windowDecorations: false, sequence });
  const untick = async (page) => {
    await page.click('#window-decorations');
    await flush(page);
  };
  const settingsChanged = async (page, record) => {
    await emit(page, 'settings-changed', { settings: record, state: snapshot() });
    await flush(page);
  };

  // Each row starts with the settings open; `act` types and redraws, then the folder field and
  // the client details' path are read.
  const typing = [
    ['a title-bar answer, then settings-changed with the same folder',
      { set_window_decorations: [{ ok: titleBarOff(2) }] }, async (page) => {
        await page.fill('#client-root', typed);
        await untick(page);
        await settingsChanged(page, titleBarOff(3));
      }, { field: typed, path: saved }],
    ['settings-changed with another folder', {}, async (page) => {
      await page.fill('#client-root', typed);
      await settingsChanged(page, settingsView({ clientRoot: other, sequence: 2 }));
    }, { field: typed, path: other }],
    ['text typed while the save is on its way',
      { set_client_root: [{ defer: true }], refresh_status: [{ ok: snapshot() }] },
      async (page) => {
        await page.fill('#client-root', other);
        await page.press('#client-root', 'Enter');
        await page.waitForFunction(
          () => window.__stub.pending.some((entry) => entry.name === 'set_client_root'));
        await page.fill('#client-root', typed);
        await settle(page, 'set_client_root', { ok: settingsView({ clientRoot: other, sequence: 2 }) });
        await flush(page);
      }, { field: typed, path: other }],
    ['the settings opened again: the saved folder', {}, async (page) => {
      await page.fill('#client-root', typed);
      await page.keyboard.press('Escape');
      await page.click('#settings-trigger');
    }, { field: saved, path: saved }],
    ['Use folder: the saved folder, then the settings as they change',
      { set_window_decorations: [{ ok: titleBarOff(2) }],
        set_client_root: [{ ok: settingsView({ clientRoot: '/games/new', sequence: 3 }) }],
        refresh_status: [{ ok: snapshot() }] }, async (page) => {
        await page.fill('#client-root', '  /games/new  ');
        await untick(page);
        assert.equal(await page.inputValue('#client-root'), '  /games/new  ');
        await page.click('#save-client-root');
        await flush(page);
        assert.equal(await page.inputValue('#client-root'), '/games/new');
        await settingsChanged(page, settingsView({ clientRoot: other, sequence: 4 }));
      }, { field: other, path: other }],
  ];
  for (const [what, answers, act, expected] of typing) {
    test(`the folder field and ${what}`, T, async () => {
      await withPage(startup(snapshot(), { answers }), {}, async (page) => {
        await page.waitForSelector('#launcher-view:not(.hidden)');
        await page.click('#settings-trigger');
        await act(page);
        assert.deepEqual({ field: await page.inputValue('#client-root'),
          path: await page.textContent('#installation-path') }, expected);
      });
    });
  }

  // The back end keeps the disposition during a session check and while "Verify all files"
  // runs; an answer of the title bar leaves the dock as `render` drew it for each state.
  const noFolder = { clientDisposition: { kind: 'noClientSelected' }, contentContract: null,
    clientAction: null, contentVersion: null, clientSelected: false, gameRootConfigured: false };
  const verifying = { activity: { kind: 'verifying' } };
  const unsupported = { clientDisposition: { kind: 'unsupportedFiles' }, clientAction: null };
  const docks = [
    ['the session check of a player without a game folder', snapshot({ ...noFolder, ...verifying }),
      async () => {}, { mainText: 'Checking…', mainShown: true, folderShown: false,
        sourceShown: false, progressShown: true }],
    ['"Verify all files" on unsupported files', snapshot(unsupported), async (page) => {
      await page.click('#settings-trigger');
      await page.click('#force-full-verification');
      await emit(page, 'state-changed', snapshot({ ...unsupported, ...verifying }));
      await flush(page);
    }, { mainText: 'Verifying…', mainShown: true, folderShown: false, sourceShown: false,
      progressShown: true }],
    ['a recovery without a game folder', snapshot({ ...noFolder,
      phase: { kind: 'recoveryRequired' } }), async () => {}, { mainText: 'Retry recovery',
      mainShown: true, folderShown: false, sourceShown: false, progressShown: false }],
  ];
  for (const [what, state, act, expected] of docks) {
    test(`the title bar changed during ${what}: the dock stays`, T, async () => {
      const answers = { force_full_verification: [{ defer: true }],
        set_window_decorations: [{ ok: titleBarOff(2) }] };
      await withPage(startup(state, { answers }), {}, async (page) => {
        await page.waitForSelector('#launcher-view:not(.hidden)');
        await act(page);
        await page.click('#settings-trigger');
        const drawn = await readView(page);
        await untick(page);
        assert.equal(await page.isChecked('#window-decorations'), false);
        const after = await readView(page);
        assert.deepEqual(after, drawn);
        assert.deepEqual(pick(after, Object.keys(expected)), expected);
      });
    });
  }

  test('settings that bring the download offer draw the dock again', T, async () => {
    const config = startup(signedOut(), { answers: {
      get_settings: [{ error: 'settings.json could not be read' }],
      login: [{ ok: snapshot(noFolder) }],
    } });
    await withPage(config, {}, async (page) => {
      await page.waitForSelector('#login-view:not(.hidden)');
      await page.fill('#login-username', 'aster');
      await page.fill('#login-password', 'correct horse');
      await page.click('#login-button');
      await page.waitForSelector('#launcher-view:not(.hidden)');
      await flush(page);
      assert.deepEqual(pick(await readView(page), ['sourceShown', 'downloadShown', 'folderShown',
        'mainShown']), { sourceShown: true, downloadShown: true, folderShown: true,
        mainShown: false });
    });
  });
});

// -----------------------------------------------------------------------------------------------

describe('launcher update display', () => {
  test('available, downloading with progress, and busy client', T, async () => {
    const available = { kind: 'available', currentVersion: '0.3.20', version: '0.3.21', size: 1572864 };
    const config = startup(snapshot(), {
      answers: {
        get_launcher_update_state: [{ ok: idleUpdate }],
        check_launcher_update: [{ ok: available }],
        install_launcher_update: [{ error: 'the update archive is invalid' }],
      },
      defaults: { get_launcher_update_state: { ok: available } },
    });
    await withPage(config, {}, async (page) => {
      await page.waitForSelector('#launcher-update:not(.hidden)');
      const banner = () => page.evaluate(() => ({
        title: document.getElementById('launcher-update-title').textContent,
        message: document.getElementById('launcher-update-message').textContent,
        button: document.getElementById('install-launcher-update').textContent,
        disabled: document.getElementById('install-launcher-update').disabled,
        status: document.getElementById('launcher-update-status').textContent,
        version: document.getElementById('launcher-version').textContent,
        progressShown: !document.getElementById('launcher-update-progress').classList.contains('hidden'),
        width: document.getElementById('launcher-update-progress-bar').style.width,
      }));
      assert.deepEqual(await banner(), {
        title: 'Launcher 0.3.21 is available', message: 'Signed download · 1.5 MiB',
        button: 'Update and restart', disabled: false,
        status: 'Launcher 0.3.21 is ready to download.', version: 'Installed v0.3.20',
        progressShown: false, width: '0%',
      });
      await emit(page, 'state-changed', snapshot({ activity: { kind: 'running' } }));
      assert.equal((await banner()).disabled, true);
      await emit(page, 'state-changed', snapshot());
      await page.click('#install-launcher-update');
      await flush(page);
      assert.equal((await banner()).status, 'the update archive is invalid');
      await emit(page, 'launcher-update-changed', { ...available, kind: 'downloading', downloaded: 0, total: 0 });
      assert.equal((await banner()).message, '0% complete.');
      await emit(page, 'launcher-update-progress', { downloaded: 786432, total: 1572864 });
      assert.deepEqual(await banner(), {
        title: 'Downloading launcher 0.3.21', message: '50% complete.', button: 'Downloading…',
        disabled: true, status: 'Downloading launcher 0.3.21: 50%.', version: 'Installed v0.3.20',
        progressShown: true, width: '50%',
      });
      await emit(page, 'launcher-update-changed', { ...available, kind: 'restarting' });
      await emit(page, 'launcher-update-progress', { downloaded: 1, total: 1 });
      assert.equal((await banner()).title, 'Installing launcher 0.3.21');
    });
  });

  test('the download bar is filled to the percentage the message shows, in every frame', T, async () => {
    const available = { kind: 'available', currentVersion: '0.3.20', version: '0.3.21', size: 1000 };
    const config = startup(snapshot(), {
      answers: { check_launcher_update: [{ ok: available }] },
      defaults: { get_launcher_update_state: { ok: available } },
    });
    await withPage(config, {}, async (page) => {
      await page.waitForSelector('#launcher-update:not(.hidden)');
      await emit(page, 'launcher-update-changed', { ...available, kind: 'downloading', downloaded: 0, total: 1000 });
      // Read at once after each event and again two frames later: the painted bar and the text agree.
      const shown = () => page.evaluate(() => new Promise((resolve) => {
        const read = () => {
          const track = document.getElementById('launcher-update-progress').getBoundingClientRect();
          const bar = document.getElementById('launcher-update-progress-bar').getBoundingClientRect();
          return { message: document.getElementById('launcher-update-message').textContent,
            filled: Math.round((bar.width * 100) / track.width) };
        };
        const now = read();
        requestAnimationFrame(() => requestAnimationFrame(() => resolve([now, read()])));
      }));
      for (const [downloaded, percent] of [[0, 0], [300, 30], [700, 70], [999, 99], [1000, 100]]) {
        await emit(page, 'launcher-update-progress', { downloaded, total: 1000 });
        const expected = { message: `${percent}% complete.`, filled: percent };
        assert.deepEqual(await shown(), [expected, expected], `at ${downloaded} of 1000 bytes`);
      }
      await emit(page, 'launcher-update-changed', { ...available, kind: 'restarting' });
      assert.equal(await page.isHidden('#launcher-update-progress'), true);
      assert.equal(await page.evaluate(
        () => document.getElementById('launcher-update-progress-bar').style.width), '0%');
    });
  });

  test('a failure without showBanner stays on the status line; invalid state', T, async () => {
    const config = startup(snapshot(), {
      answers: { check_launcher_update: [{ ok: { kind: 'failed', message: 'manifest signature invalid' } }] },
    });
    await withPage(config, {}, async (page) => {
      await page.waitForSelector('#launcher-view:not(.hidden)');
      await flush(page);
      assert.equal(await page.isHidden('#launcher-update'), true);
      assert.equal(await page.textContent('#launcher-update-status'), 'manifest signature invalid');
      await emit(page, 'launcher-update-changed', { kind: 'bogus' });
      assert.equal(await page.textContent('#launcher-update-status'), 'The launcher update state is invalid.');
      assert.equal(await page.isDisabled('#check-launcher-update'), true);
    });
  });

  test('a recovered update is shown and not checked again', T, async () => {
    const config = startup(snapshot(), {
      answers: { get_launcher_update_state: [{ ok: { kind: 'recovered', message: 'The previous launcher was restored.' } }] },
    });
    await withPage(config, {}, async (page) => {
      await page.waitForSelector('#launcher-update:not(.hidden)');
      await flush(page);
      assert.equal(await page.evaluate(() => window.__stub.count('check_launcher_update')), 0);
      assert.equal(await page.textContent('#install-launcher-update'), 'Check again');
      assert.equal(await page.isEnabled('#install-launcher-update'), true);
    });
  });

  test('until a state arrives the update section reads invalid', T, async () => {
    const config = startup(snapshot(), { answers: { get_launcher_update_state: [{ defer: true }] } });
    await withPage(config, {}, async (page) => {
      await page.waitForSelector('#launcher-view:not(.hidden)');
      assert.equal(await page.textContent('#launcher-update-status'), 'The launcher update state is invalid.');
      await settle(page, 'get_launcher_update_state', { ok: currentUpdate });
      await flush(page);
      assert.equal(await page.textContent('#launcher-update-status'), 'Launcher is current.');
    });
  });
  test('a failed install with showBanner: Try again installs, Check again checks', T, async () => {
    const retry = { kind: 'failed', currentVersion: '0.3.20', version: '0.3.21',
      message: 'the updater did not start', showBanner: true, canRetryInstall: true };
    const stays = { kind: 'failed', currentVersion: '0.3.20', message: '', showBanner: true };
    const config = startup(snapshot(), {
      answers: {
        get_launcher_update_state: [{ ok: retry }],
        check_launcher_update: [{ ok: retry }, { error: 'the update server did not answer' }],
        install_launcher_update: [{ ok: stays }],
      },
    });
    await withPage(config, {}, async (page) => {
      await page.waitForSelector('#launcher-update:not(.hidden)');
      await flush(page);
      const banner = () => page.evaluate(() => ({
        title: document.getElementById('launcher-update-title').textContent,
        message: document.getElementById('launcher-update-message').textContent,
        button: document.getElementById('install-launcher-update').textContent,
        disabled: document.getElementById('install-launcher-update').disabled,
        status: document.getElementById('launcher-update-status').textContent,
      }));
      // canRetryInstall lets the start-up check run.
      assert.equal(await page.evaluate(() => window.__stub.count('check_launcher_update')), 1);
      assert.deepEqual(await banner(), { title: 'Launcher update failed',
        message: 'the updater did not start', button: 'Try again', disabled: false,
        status: 'the updater did not start' });
      await emit(page, 'state-changed', snapshot({ phase: { kind: 'recoveryRequired' } }));
      assert.equal((await banner()).disabled, true);
      await emit(page, 'state-changed', snapshot());
      await page.click('#install-launcher-update');
      await flush(page);
      assert.equal(await page.evaluate(() => window.__stub.count('install_launcher_update')), 1);
      assert.deepEqual(await banner(), { title: 'Launcher update failed',
        message: 'The launcher update failed.', button: 'Check again', disabled: false,
        status: 'The launcher update check failed.' });
      // A client operation does not block Check again.
      await emit(page, 'state-changed', snapshot({ activity: { kind: 'running' } }));
      assert.equal((await banner()).disabled, false);
      await page.click('#install-launcher-update');
      await flush(page);
      assert.equal(await page.evaluate(() => window.__stub.count('check_launcher_update')), 2);
      assert.equal((await banner()).status, 'the update server did not answer');
    });
  });

  test('a failure that stays on screen is not checked again at start-up', T, async () => {
    const stays = { kind: 'failed', message: 'the updater reported an error', showBanner: true };
    const config = startup(snapshot(), { answers: { get_launcher_update_state: [{ ok: stays }] } });
    await withPage(config, {}, async (page) => {
      await page.waitForSelector('#launcher-update:not(.hidden)');
      await flush(page);
      assert.equal(await page.evaluate(() => window.__stub.count('check_launcher_update')), 0);
      assert.equal(await page.textContent('#install-launcher-update'), 'Check again');
    });
  });

  test('Check now: checking, disabled and a failed check', T, async () => {
    const config = startup(snapshot(), {
      answers: {
        check_launcher_update: [{ ok: currentUpdate }, { defer: true }],
      },
    });
    await withPage(config, {}, async (page) => {
      await page.waitForSelector('#launcher-view:not(.hidden)');
      await flush(page);
      const section = () => page.evaluate(() => ({
        status: document.getElementById('launcher-update-status').textContent,
        button: document.getElementById('check-launcher-update').textContent,
        disabled: document.getElementById('check-launcher-update').disabled,
        version: document.getElementById('launcher-version').textContent,
      }));
      await emit(page, 'launcher-update-changed', { kind: 'checking', currentVersion: '0.3.20' });
      assert.deepEqual(await section(), { status: 'Checking for a signed launcher update…',
        button: 'Checking…', disabled: true, version: 'Installed v0.3.20' });
      await emit(page, 'launcher-update-changed', { kind: 'disabled', message: '' });
      assert.deepEqual(await section(), { status: 'Update checks are not configured.',
        button: 'Check now', disabled: true, version: '' });
      await emit(page, 'launcher-update-changed', idleUpdate);
      assert.deepEqual(await section(), { status: 'The launcher has not checked for an update.',
        button: 'Check now', disabled: false, version: 'Installed v0.3.20' });
      await page.click('#settings-trigger');
      await page.click('#check-launcher-update');
      await settle(page, 'check_launcher_update', { error: 'the update manifest is not signed' });
      await flush(page);
      assert.equal((await section()).status, 'the update manifest is not signed');
      // The next render repaints the status line from the kept state.
      await emit(page, 'state-changed', snapshot());
      assert.equal((await section()).status, 'The launcher has not checked for an update.');
    });
  });
});

// -----------------------------------------------------------------------------------------------

describe('layout and screenshots', () => {
  const SIZES = [{ width: 940, height: 620 }, { width: 760, height: 520 }];
  const SCENES = {
    'sign-in': () => startup(signedOut()),
    'sign-in-error': () => startup(signedOut(), {
      answers: { initialize: [{ error: 'the Login service did not answer in time' }] },
    }),
    launcher: () => startup(snapshot()),
    'launcher-progress': () => startup(snapshot({ clientDisposition: { kind: 'repairAvailable' },
      activity: { kind: 'verifying' } })),
    'no-client': () => startup(snapshot({ clientDisposition: { kind: 'unsupportedFiles' },
      clientAction: null })),
    maintenance: () => startup(maintenance('Scheduled maintenance until 18:00 UTC.', true)),
    settings: () => startup(snapshot()),
  };

  // Everything visible lies inside the window; nothing is cut or scrolls.
  function overflowReport() {
    const problems = [];
    const width = window.innerWidth;
    const height = window.innerHeight;
    const shell = document.querySelector('.shell');
    if (shell.scrollHeight > shell.clientHeight + 1) problems.push(`shell scrolls vertically: ${shell.scrollHeight} > ${shell.clientHeight}`);
    if (shell.scrollWidth > shell.clientWidth + 1) problems.push(`shell scrolls horizontally: ${shell.scrollWidth}`);
    const openDialog = document.querySelector('dialog[open]');
    const root = openDialog || shell;
    if (openDialog) {
      // A dialog lies inside the window; its panel scrolls only vertically.
      const box = openDialog.getBoundingClientRect();
      if (box.left < 0 || box.top < 0 || box.right > width || box.bottom > height) {
        problems.push(`dialog outside the window: ${JSON.stringify(box)}`);
      }
    }
    for (const element of root.querySelectorAll('*')) {
      const style = getComputedStyle(element);
      if (style.display === 'none' || style.visibility === 'hidden') continue;
      if (element.closest('dialog:not([open])')) continue;
      if (element.closest('.progress-track')) continue;
      const rect = element.getBoundingClientRect();
      if (rect.width === 0 || rect.height === 0) continue;
      const name = element.id || element.className || element.tagName;
      const vertical = !openDialog && (rect.top < -0.5 || rect.bottom > height + 0.5);
      if (rect.left < -0.5 || rect.right > width + 0.5 || vertical) {
        problems.push(`${name} outside the window: ${JSON.stringify(rect)}`);
      }
      const clips = ['hidden', 'clip'].includes(style.overflowX) || ['hidden', 'clip'].includes(style.overflowY);
      const ellipsis = style.textOverflow === 'ellipsis';
      if (clips && !ellipsis && !element.classList.contains('banner') &&
          !element.classList.contains('dialog') && !element.classList.contains('scene') &&
          !element.classList.contains('dialog-panel') && !element.classList.contains('shell')) {
        if (element.scrollWidth > element.clientWidth + 1 || element.scrollHeight > element.clientHeight + 1) {
          problems.push(`${name} clips its content`);
        }
      }
      if (element.tagName === 'BUTTON' && element.scrollWidth > element.clientWidth + 1) {
        problems.push(`button ${name} text does not fit`);
      }
    }
    if (openDialog) {
      const panel = openDialog.querySelector('.dialog-panel');
      if (panel.scrollWidth > panel.clientWidth + 1) problems.push('dialog panel scrolls horizontally');
    }
    return problems;
  }

  for (const size of SIZES) {
    for (const theme of ['dark', 'light']) {
      for (const [scene, config] of Object.entries(SCENES)) {
        test(`${scene} at ${size.width}x${size.height}, ${theme}`, T, async () => {
          const dir = ensureArtifactsDir();
          await withPage({ ...config(), storedTheme: theme }, { viewport: size }, async (page) => {
            await page.waitForSelector('#loading-view.hidden', { state: 'attached' });
            await flush(page);
            if (scene === 'settings') {
              await page.click('#settings-trigger');
              await page.evaluate(() => document.activeElement.blur());
            }
            if (scene === 'launcher-progress') {
              await emit(page, 'verification-progress', { targetId: 'game-pak', completed: 2, total: 3 });
            }
            await page.evaluate(() => document.fonts.ready);
            await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
            const fonts = await page.evaluate(() => [
              document.fonts.check('500 20px "Cormorant Garamond"'),
              document.fonts.check('400 13px Manrope'),
            ]);
            assert.deepEqual(fonts, [true, true]);
            await page.screenshot({ path: join(dir, `${scene}-${size.width}x${size.height}-${theme}.png`) });
            if (scene !== 'settings' || size.width === 760) {
              assert.deepEqual(await page.evaluate(overflowReport), []);
            }
          });
        });
      }
    }
  }

  test('at 940x620 the sign-in form has two columns', T, async () => {
    await withPage(startup(signedOut()), { viewport: { width: 940, height: 620 } }, async (page) => {
      await page.waitForSelector('#login-view:not(.hidden)');
      const layout = await page.evaluate(() => {
        const form = getComputedStyle(document.getElementById('login-form'));
        const user = document.getElementById('login-username').getBoundingClientRect();
        const label = document.querySelector('label[for="login-username"]').getBoundingClientRect();
        return { display: form.display, sameRow: Math.abs(user.top - label.top) < 20 && label.right <= user.left };
      });
      assert.deepEqual(layout, { display: 'grid', sameRow: true });
    });
  });

  test('at 760x520 the compact rules apply', T, async () => {
    await withPage(startup(signedOut()), { viewport: { width: 760, height: 520 } }, async (page) => {
      await page.waitForSelector('#login-view:not(.hidden)');
      const layout = await page.evaluate(() => ({
        header: document.querySelector('.header').getBoundingClientRect().height,
        field: document.getElementById('login-username').getBoundingClientRect().height,
        eyebrow: getComputedStyle(document.querySelector('.card-eyebrow')).display,
        column: getComputedStyle(document.getElementById('login-view')).gridTemplateColumns.split(' ').pop(),
      }));
      assert.deepEqual(layout, { header: 54, field: 36, eyebrow: 'none', column: '314px' });
    });
  });

  // A desktop with scaled text zooms the web view, so the window's size in CSS pixels can be
  // fractional; the breakpoints that meet at 700px wide and 571px high leave no gap between them.
  // Zoom 2 turns the viewport sizes below (device-independent pixels) into halves.
  test('the breakpoints meet at fractional window sizes', T, async () => {
    const cases = [
      ['699.5 wide: narrow', { width: 1399, height: 1240 }, { label: 'none', form: 'block' }],
      ['700 wide: wide', { width: 1400, height: 1240 }, { label: 'block', form: 'grid' }],
      ['570.5 high: low', { width: 1880, height: 1141 }, { padding: '8px' }],
      ['571 high: medium', { width: 1880, height: 1142 }, { padding: '16px' }],
    ];
    const options = { zoom: 2, viewport: cases[0][1] };
    await withPage(startup(signedOut()), options, async (page) => {
      await page.waitForSelector('#login-view:not(.hidden)');
      for (const [name, viewport, expect] of cases) {
        await page.setViewportSize(viewport);
        const layout = await page.evaluate(([width, height]) => ({
          size: matchMedia(`(width: ${width}px) and (height: ${height}px)`).matches,
          label: getComputedStyle(document.querySelector('.header-label')).display,
          form: getComputedStyle(document.getElementById('login-form')).display,
          padding: getComputedStyle(document.getElementById('login-view')).paddingTop,
        }), [viewport.width / 2, viewport.height / 2]);
        assert.equal(layout.size, true, `${name}: the page is not zoomed as the test expects`);
        assert.deepEqual(pick(layout, Object.keys(expect)), expect, name);
      }
    });
  });

  test('both banners and the launcher view fit the minimum size', T, async () => {
    const available = { kind: 'available', currentVersion: '0.3.20', version: '0.3.21', size: 1572864 };
    const config = startup(maintenance('Scheduled maintenance until 18:00 UTC.', true), {
      answers: { check_launcher_update: [{ ok: available }] },
    });
    await withPage(config, { viewport: { width: 760, height: 520 } }, async (page) => {
      await page.waitForSelector('#launcher-update:not(.hidden)');
      await page.evaluate(() => document.fonts.ready);
      const layout = await page.evaluate(() => {
        const shell = document.querySelector('.shell');
        return {
          button: document.getElementById('install-launcher-update').getBoundingClientRect().height,
          scrolls: shell.scrollHeight > shell.clientHeight,
        };
      });
      assert.deepEqual(layout, { button: 36, scrolls: false });
    });
  });
});

// -----------------------------------------------------------------------------------------------

describe('interface folder', () => {
  const EXPECTED = [
    'app.css', 'app.js', 'assets/README.md', 'assets/cormorant-garamond-500-italic.woff2',
    'assets/cormorant-garamond-500-normal.woff2', 'assets/cormorant-garamond-600-normal.woff2',
    'assets/cormorant-garamond-license.txt', 'assets/corvane-coast.webp',
    'assets/generate-icons.mjs', 'assets/manrope-latin-variable.woff2',
    'assets/manrope-license.txt', 'assets/pelidor.webp', 'corvane-mark.svg', 'index.html',
    'password-reset.js', 'theme.js',
  ];

  test('holds exactly the sixteen embedded files', () => {
    const found = readdirSync(uiRoot, { recursive: true, withFileTypes: true })
      .filter((entry) => entry.isFile())
      .map((entry) => relative(uiRoot, join(entry.parentPath ?? entry.path, entry.name)))
      .sort();
    assert.deepEqual(found, [...EXPECTED].sort());
  });

  test('the page icon draws the light mark on the dark square', T, async () => {
    await withPage(startup(signedOut()), {}, async (page) => {
      const counts = await page.evaluate(async () => {
        const image = new Image();
        image.src = 'corvane-mark.svg';
        await image.decode();
        const canvas = document.createElement('canvas');
        canvas.width = 64;
        canvas.height = 64;
        const context = canvas.getContext('2d');
        context.drawImage(image, 0, 0, 64, 64);
        const { data } = context.getImageData(0, 0, 64, 64);
        let light = 0;
        let dark = 0;
        for (let i = 0; i < data.length; i += 4) {
          if (data[i + 3] > 200 && data[i] > 200 && data[i + 1] > 200) light += 1;
          if (data[i + 3] > 200 && data[i] < 20 && data[i + 1] < 20) dark += 1;
        }
        return { light, dark };
      });
      assert.ok(counts.light > 200, `light pixels: ${counts.light}`);
      assert.ok(counts.dark > 1500, `dark pixels: ${counts.dark}`);
    });
  });

  test('the header mark is masked by the mark image', T, async () => {
    await withPage(startup(signedOut()), {}, async (page) => {
      const mask = await page.evaluate(() => {
        const style = getComputedStyle(document.querySelector('.brand-mark'));
        return style.maskImage || style.webkitMaskImage;
      });
      assert.match(mask, /assets\/pelidor\.webp/);
    });
  });
});
