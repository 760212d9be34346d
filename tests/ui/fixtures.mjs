// Snapshots, settings records and launcher-update states as the back end sends them.

export function snapshot(overrides = {}) {
  return {
    phase: { kind: 'checking' },
    authentication: { kind: 'signedIn' },
    service: { kind: 'available' },
    clientDisposition: { kind: 'ready' },
    activity: null,
    contentContract: { kind: 'v2' },
    clientAction: { kind: 'playManaged' },
    username: 'aster.vale',
    contentVersion: '208022.14',
    progress: null,
    clientSelected: true,
    gameRootConfigured: true,
    platformReady: true,
    ...overrides,
  };
}

export function signedOut(overrides = {}) {
  return snapshot({
    phase: { kind: 'signedOut' },
    authentication: { kind: 'signedOut' },
    service: { kind: 'unknown' },
    clientDisposition: { kind: 'noClientSelected' },
    contentContract: null,
    clientAction: null,
    username: null,
    contentVersion: null,
    clientSelected: false,
    gameRootConfigured: false,
    ...overrides,
  });
}

export function maintenance(message, autoRetry, overrides = {}) {
  return snapshot({
    phase: { kind: 'maintenance', message },
    service: { kind: 'unavailable', message, autoRetry },
    clientAction: null,
    ...overrides,
  });
}

export function settingsView(overrides = {}) {
  return {
    clientRoot: '/games/Velmoran',
    protonPath: null,
    isLinux: false,
    windowDecorations: true,
    supportedClientDownloadAvailable: true,
    ...overrides,
  };
}

export const idleUpdate = { kind: 'idle', currentVersion: '0.3.20' };
export const currentUpdate = { kind: 'current', currentVersion: '0.3.20' };

// A page that starts signed in with `state` (or signed out) and a current launcher.
export function startup(state, extra = {}) {
  return {
    answers: {
      initialize: [{ ok: state }],
      get_launcher_update_state: [{ ok: idleUpdate }],
      check_launcher_update: [{ ok: currentUpdate }],
      ...(extra.answers || {}),
    },
    defaults: {
      get_state: { ok: state },
      get_settings: { ok: settingsView(extra.settings) },
      ...(extra.defaults || {}),
    },
    storedTheme: extra.storedTheme,
  };
}
