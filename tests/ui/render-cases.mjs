// How every phase and kind of the snapshot is rendered: each case is a snapshot and the parts of
// the page it must produce.
import { maintenance, signedOut, snapshot } from './fixtures.mjs';

const READY_COPY = 'Your client is current and ready to launch.';
const UNAVAILABLE_COPY = 'This launcher does not understand the reported client state.';
const MAINTENANCE_COPY = 'Play and client changes are disabled until the Login service responds.';
const STOPPED_COPY = 'The client check stopped before it completed.';

const unavailable = {
  view: 'launcher', title: 'Launcher unavailable', titleClass: 'status-title blocked',
  copy: UNAVAILABLE_COPY, copyShown: true, mainText: 'Unavailable', mainDisabled: true,
  mainShown: true, folderShown: false, sourceShown: false, logoutDisabled: true,
};

export const RENDER_CASES = [
  {
    name: 'ready, configured, checking: Play is the enabled main action',
    state: snapshot(),
    expect: {
      view: 'launcher', identityShown: true, username: 'aster.vale', title: 'Ready to play',
      titleClass: 'status-title ready', copy: READY_COPY, copyShown: false, mainText: 'Play',
      mainAction: 'play', mainDisabled: false, mainShown: true, folderShown: false,
      badge: 'Files verified', badgeClass: 'file-state ready', contentVersion: '208022.14',
      logoutDisabled: false, verifyDisabled: false, clientRootDisabled: false,
      maintenanceShown: false, progressShown: false, detailsSettingsDisabled: false,
    },
  },
  {
    name: 'ready but the game root is not configured: setup required, Play disabled',
    state: snapshot({ gameRootConfigured: false }),
    expect: {
      title: 'Setup required', titleClass: 'status-title update', copyShown: true,
      copy: 'The client files are ready. Complete launcher settings to play.', mainText: 'Play',
      mainAction: '', mainDisabled: true,
    },
  },
  {
    name: 'ready but the platform is not ready: setup required',
    state: snapshot({ platformReady: false }),
    expect: { title: 'Setup required', mainText: 'Play', mainDisabled: true },
  },
  {
    name: 'ready outside the checking phase: Play stays disabled',
    state: snapshot({ phase: { kind: 'launching' } }),
    expect: { title: 'Ready to play', mainText: 'Play', mainDisabled: true, mainAction: '' },
  },
  {
    name: 'update available: Update runs update_client',
    state: snapshot({ clientDisposition: { kind: 'updateAvailable' },
      clientAction: { kind: 'applyManaged' } }),
    expect: {
      title: 'Update available', titleClass: 'status-title update', copyShown: false,
      copy: 'This supported r208022 client can be updated to the required release.',
      mainText: 'Update', mainAction: 'update_client', mainDisabled: false,
      badge: 'Files need update', badgeClass: 'file-state update',
    },
  },
  {
    name: 'update available without a selected client: Update disabled',
    state: snapshot({ clientDisposition: { kind: 'updateAvailable' },
      clientAction: { kind: 'applyManaged' }, clientSelected: false }),
    expect: { mainText: 'Update', mainDisabled: true, mainAction: '', verifyDisabled: true },
  },
  {
    name: 'repair available: Repair runs update_client',
    state: snapshot({ clientDisposition: { kind: 'repairAvailable' },
      clientAction: { kind: 'applyManaged' } }),
    expect: {
      title: 'Repair required', titleClass: 'status-title update', mainText: 'Repair',
      mainAction: 'update_client', mainDisabled: false, badge: 'Files damaged',
      badgeClass: 'file-state update',
      copy: 'Required client files are missing or damaged and must be repaired before playing.',
    },
  },
  {
    name: 'no client selected: the folder button replaces the main action',
    state: snapshot({ clientDisposition: { kind: 'noClientSelected' }, clientAction: null,
      clientSelected: false, gameRootConfigured: false }),
    expect: {
      title: 'No client selected', titleClass: 'status-title blocked', copyShown: false,
      copy: 'Choose the folder that contains your r208022 client.', mainShown: false,
      folderShown: true, folderDisabled: false, sourceShown: true, downloadShown: true,
      helpShown: false, badge: 'No client selected', badgeClass: 'file-state blocked',
    },
  },
  {
    name: 'unsupported files: help button and download offered',
    state: snapshot({ clientDisposition: { kind: 'unsupportedFiles' }, clientAction: null }),
    expect: {
      title: 'Unsupported client', titleClass: 'status-title blocked', helpShown: true,
      copy: 'These files are not a supported r208022 client. Choose another folder or download it below.',
      folderShown: true, mainShown: false, sourceShown: true, downloadShown: true,
      badge: 'Unsupported files',
    },
  },
  {
    name: 'ready without a play action outside maintenance: client not ready',
    state: snapshot({ clientAction: null }),
    expect: {
      title: 'Client not ready', titleClass: 'status-title blocked', copyShown: true,
      copy: 'Play is unavailable until the complete required client release is verified.',
      mainText: 'Unavailable', mainDisabled: true,
    },
  },
  {
    name: 'v2 check that stopped: Retry runs refresh_status',
    state: snapshot({ clientDisposition: null, clientAction: null }),
    expect: {
      title: 'Client not ready', copy: STOPPED_COPY, copyShown: true, mainText: 'Retry',
      mainAction: 'refresh_status', mainDisabled: false, badge: 'Not verified',
      badgeClass: 'file-state blocked',
    },
  },
  {
    name: 'maintenance with a damaged client: repair title in the update style, Unavailable',
    state: maintenance('Back at 18:00 UTC.', true, { clientDisposition: { kind: 'repairAvailable' } }),
    expect: {
      title: 'Repair required', titleClass: 'status-title update', mainText: 'Unavailable',
      mainDisabled: true, copy: MAINTENANCE_COPY, copyShown: false, maintenanceShown: true,
      maintenanceMessage: 'Back at 18:00 UTC.', pollShown: true,
    },
  },
  {
    name: 'maintenance with a ready client',
    state: maintenance('Down.', false),
    expect: { title: 'Client ready', titleClass: 'status-title ready', pollShown: false,
      maintenanceShown: true, maintenanceMessage: 'Down.', mainText: 'Unavailable' },
  },
  {
    name: 'maintenance with an update waiting',
    state: maintenance('', true, { clientDisposition: { kind: 'updateAvailable' } }),
    expect: { title: 'Client update ready', titleClass: 'status-title update',
      maintenanceMessage: 'The Login service is unavailable.' },
  },
  {
    name: 'maintenance with the message only in the phase',
    state: maintenance('', true, { phase: { kind: 'maintenance', message: 'Phase text' },
      clientDisposition: null }),
    expect: { title: 'Client unavailable', titleClass: 'status-title blocked',
      maintenanceMessage: 'Phase text' },
  },
  {
    name: 'maintenance while the service is unavailable but the phase is not maintenance',
    state: snapshot({ service: { kind: 'unavailable', message: 'Later.', autoRetry: true },
      contentContract: null, clientAction: null, clientDisposition: null }),
    expect: { maintenanceShown: true, pollShown: false, title: 'Client unavailable',
      titleClass: 'status-title blocked', mainText: 'Unavailable', copyShown: false },
  },
  {
    name: 'no contract, check interrupted: Retry',
    state: snapshot({ contentContract: null, clientAction: null, clientDisposition: null }),
    expect: { title: 'Check interrupted', titleClass: 'status-title update', copy: STOPPED_COPY,
      copyShown: true, mainText: 'Retry', mainAction: 'refresh_status', mainDisabled: false,
      verifyDisabled: true },
  },
  {
    name: 'no contract while the service is checking: Checking',
    state: snapshot({ service: { kind: 'checking' }, phase: { kind: 'updating' },
      contentContract: null, clientAction: null }),
    expect: { title: 'Checking client', titleClass: 'status-title update',
      copy: 'Checking the required client release…', mainText: 'Checking…', mainDisabled: true },
  },
  {
    name: 'no contract while the service is unknown',
    state: snapshot({ service: { kind: 'unknown' }, contentContract: null }),
    expect: { title: 'Checking client', mainText: 'Checking…' },
  },
  {
    name: 'activity verifying',
    state: snapshot({ activity: { kind: 'verifying' } }),
    expect: { title: 'Checking client', titleClass: 'status-title update', mainText: 'Checking…',
      mainDisabled: true, copyShown: false, copy: 'Checking Login and every required client file…',
      progressShown: true, progressText: 'Starting…', logoutDisabled: true, verifyDisabled: true,
      clientRootDisabled: true },
  },
  {
    name: 'activity savingRepairData',
    state: snapshot({ activity: { kind: 'savingRepairData' } }),
    expect: { title: 'Preparing repair data', mainText: 'Saving…', progressShown: true },
  },
  {
    name: 'activity applying on a damaged client reads as a repair',
    state: snapshot({ activity: { kind: 'applying' }, clientDisposition: { kind: 'repairAvailable' } }),
    expect: { title: 'Repairing client', mainText: 'Repairing…',
      copy: 'Preparing repair data and restoring required client files…' },
  },
  {
    name: 'activity applying otherwise reads as an update',
    state: snapshot({ activity: { kind: 'applying' }, clientDisposition: { kind: 'updateAvailable' },
      phase: { kind: 'updating' } }),
    expect: { title: 'Updating client', mainText: 'Updating…' },
  },
  {
    name: 'activity recovering',
    state: snapshot({ activity: { kind: 'recovering' } }),
    expect: { title: 'Recovering client', mainText: 'Recovering…', progressShown: true },
  },
  {
    name: 'activity launching',
    state: snapshot({ activity: { kind: 'launching' }, phase: { kind: 'launching' } }),
    expect: { title: 'Launching game', mainText: 'Launching…', progressShown: true },
  },
  {
    name: 'game running: ready style, Playing, no progress',
    state: snapshot({ activity: { kind: 'running' }, phase: { kind: 'gameRunning' } }),
    expect: { title: 'Game running', titleClass: 'status-title ready', mainText: 'Playing',
      mainDisabled: true, progressShown: false, copyShown: false, logoutDisabled: true },
  },
  {
    name: 'recovery required while signed out: launcher view with Retry recovery',
    state: signedOut({ phase: { kind: 'recoveryRequired' } }),
    expect: {
      view: 'launcher', launcherShown: true, identityShown: false, title: 'Recovery required',
      titleClass: 'status-title blocked', mainText: 'Retry recovery', mainAction: 'refresh_status',
      mainDisabled: false, mainShown: true, folderShown: false, sourceShown: false,
      copyShown: true, detailsSettingsDisabled: true,
      copy: 'Finish the interrupted client update before the launcher can continue.',
    },
  },
  {
    name: 'signed out: sign-in view',
    state: signedOut(),
    expect: { view: 'login', loginShown: true, launcherShown: false, identityShown: false,
      loginButton: 'Sign in', loginDisabled: false, detailsSettingsDisabled: true },
  },
  {
    name: 'authenticating: Signing in, disabled',
    state: signedOut({ phase: { kind: 'authenticating' }, authentication: { kind: 'authenticating' } }),
    expect: { view: 'login', loginButton: 'Signing in…', loginDisabled: true },
  },
  {
    name: 'signed out with an activity: Working',
    state: signedOut({ activity: { kind: 'verifying' } }),
    expect: { view: 'login', loginButton: 'Working…', loginDisabled: true, progressShown: false },
  },
  {
    name: 'signed out with an unknown activity: Working',
    state: signedOut({ activity: { kind: 'dancing' } }),
    expect: { view: 'login', loginButton: 'Working…', loginDisabled: true },
  },
  {
    name: 'password reset required: prompt and sign-in line',
    state: signedOut({ phase: { kind: 'passwordResetRequired' },
      authentication: { kind: 'passwordResetRequired' } }),
    expect: { view: 'login', resetOpen: true,
      loginError: 'You must reset your password before you can play.' },
  },
  { name: 'phase null', state: snapshot({ phase: null }), expect: unavailable },
  { name: 'unknown activity', state: snapshot({ activity: { kind: 'dancing' } }), expect: unavailable },
  { name: 'unknown service', state: snapshot({ service: { kind: 'gone' } }), expect: unavailable },
  { name: 'unknown disposition', state: snapshot({ clientDisposition: { kind: 'weird' } }),
    expect: { ...unavailable, badge: 'Not verified' } },
  { name: 'unknown contract', state: snapshot({ contentContract: { kind: 'v3' } }), expect: unavailable },
  { name: 'client action not an object', state: snapshot({ clientAction: 'playManaged' }),
    expect: unavailable },
  { name: 'kind that is not a string', state: snapshot({ phase: { kind: 7 } }), expect: unavailable },
  {
    name: 'missing key counts as invalid',
    state: (() => { const s = snapshot(); delete s.contentContract; return s; })(),
    expect: unavailable,
  },
  {
    name: 'authentication invalid: sign-in view',
    state: snapshot({ authentication: { kind: 'SignedIn' } }),
    expect: { view: 'login', loginShown: true, identityShown: false },
  },
  {
    name: 'a snapshot that is not an object: sign-in view',
    state: [1, 2, 3],
    expect: { view: 'login', loginShown: true, loginButton: 'Working…' },
  },
  {
    name: 'flags count only when exactly true',
    state: snapshot({ gameRootConfigured: 'true' }),
    expect: { title: 'Setup required', mainDisabled: true },
  },
  {
    name: 'empty content version reads Not checked',
    state: snapshot({ contentVersion: 42 }),
    expect: { contentVersion: 'Not checked' },
  },
];
