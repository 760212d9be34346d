// The launcher page's behaviour: renders the back end's state snapshot, offers the one permitted
// main action, routes command errors, polls the service during maintenance, shows the client and
// launcher-update progress, and drives sign-in, settings and the dialogs. The back end decides;
// this script only presents and asks. Every text from the back end is inserted as text.
(function corvaneLauncherPage() {
  'use strict';

  // ---------------------------------------------------------------------------------------------
  // Bridge

  function bridge() {
    return window.__QELVO__;
  }

  function invoke(command, args) {
    try {
      return Promise.resolve(bridge().core.invoke(command, args || {}));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  function listen(name, handler) {
    try {
      const pending = bridge().event.listen(name, (event) => {
        handler(ownValue(event, 'payload'));
      });
      Promise.resolve(pending).catch(() => {});
    } catch (error) {
      // Without the bridge there are no events; commands report the failure themselves.
    }
  }

  function openFolderPicker(options) {
    try {
      return Promise.resolve(bridge().dialog.open(options));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  // A failed command's text, unchanged; a script error reads "Name: message".
  function errorText(error) {
    return String(error);
  }

  // ---------------------------------------------------------------------------------------------
  // Reading untrusted values

  const INVALID = 'invalid';

  function isRecord(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  // The value of an own data property of a plain object, else undefined.
  function ownValue(object, key) {
    if (!isRecord(object)) {
      return undefined;
    }
    const descriptor = Object.getOwnPropertyDescriptor(object, key);
    if (!descriptor || !Object.prototype.hasOwnProperty.call(descriptor, 'value')) {
      return undefined;
    }
    return descriptor.value;
  }

  function hasOwnData(object, key) {
    if (!isRecord(object)) {
      return false;
    }
    const descriptor = Object.getOwnPropertyDescriptor(object, key);
    return Boolean(descriptor) && Object.prototype.hasOwnProperty.call(descriptor, 'value');
  }

  function ownString(object, key) {
    const value = ownValue(object, key);
    return typeof value === 'string' ? value : '';
  }

  function ownFlag(object, key) {
    return ownValue(object, key) === true;
  }

  function ownNumber(object, key) {
    const value = ownValue(object, key);
    return typeof value === 'number' && Number.isFinite(value) ? value : undefined;
  }

  // A launch number (a snapshot's newest Play, or the Play of a game that ended): a whole number
  // that the page holds exactly, else null.
  function ownLaunchNumber(object) {
    const value = ownValue(object, 'launchNumber');
    return Number.isSafeInteger(value) && value >= 0 ? value : null;
  }

  const KNOWN_KINDS = {
    phase: [
      'signedOut', 'passwordResetRequired', 'authenticating', 'checking', 'maintenance',
      'recoveryRequired', 'updating', 'launching', 'gameRunning',
    ],
    authentication: ['signedOut', 'authenticating', 'signedIn', 'passwordResetRequired'],
    service: ['unknown', 'checking', 'available', 'unavailable'],
    clientDisposition: [
      'noClientSelected', 'updateAvailable', 'ready', 'repairAvailable', 'unsupportedFiles',
    ],
    activity: ['verifying', 'savingRepairData', 'applying', 'recovering', 'launching', 'running'],
    contentContract: ['v2'],
    clientAction: ['applyManaged', 'playManaged'],
  };
  const NULLABLE = {
    phase: false,
    authentication: false,
    service: false,
    clientDisposition: true,
    activity: true,
    contentContract: true,
    clientAction: true,
  };

  // The kind of a tagged part: a known kind, null (where allowed) or INVALID.
  function taggedKind(snapshot, key) {
    if (!hasOwnData(snapshot, key)) {
      return INVALID;
    }
    const value = ownValue(snapshot, key);
    if (value === null) {
      return NULLABLE[key] ? null : INVALID;
    }
    if (!isRecord(value)) {
      return INVALID;
    }
    const kind = ownValue(value, 'kind');
    if (typeof kind !== 'string' || !KNOWN_KINDS[key].includes(kind)) {
      return INVALID;
    }
    return kind;
  }

  // ---------------------------------------------------------------------------------------------
  // Elements

  const $ = (id) => document.getElementById(id);
  const el = {
    themeToggle: $('theme-toggle'),
    identity: $('identity'),
    username: $('username'),
    settingsTrigger: $('settings-trigger'),
    logout: $('logout'),
    maintenance: $('maintenance'),
    maintenanceTitle: $('maintenance-title'),
    maintenanceMessage: $('maintenance-message'),
    maintenancePoll: $('maintenance-poll'),
    launcherUpdate: $('launcher-update'),
    launcherUpdateTitle: $('launcher-update-title'),
    launcherUpdateMessage: $('launcher-update-message'),
    launcherUpdateProgress: $('launcher-update-progress'),
    launcherUpdateProgressBar: $('launcher-update-progress-bar'),
    installLauncherUpdate: $('install-launcher-update'),
    loadingView: $('loading-view'),
    loginView: $('login-view'),
    launcherView: $('launcher-view'),
    loginForm: $('login-form'),
    loginUsername: $('login-username'),
    loginPassword: $('login-password'),
    loginButton: $('login-button'),
    loginError: $('login-error'),
    openCreateAccount: $('open-create-account'),
    statusTitle: $('status-title'),
    unsupportedClientHelp: $('unsupported-client-help'),
    statusCopy: $('status-copy'),
    clientSourceActions: $('client-source-actions'),
    supportedClientDownload: $('supported-client-download'),
    progressWrap: $('progress-wrap'),
    progressBar: $('progress-bar'),
    progressCopy: $('progress-copy'),
    actionError: $('action-error'),
    showClientDetails: $('show-client-details'),
    selectGameFolder: $('select-game-folder'),
    mainAction: $('main-action'),
    settingsDialog: $('settings-dialog'),
    settingsError: $('settings-error'),
    clientRoot: $('client-root'),
    browseClientRoot: $('browse-client-root'),
    saveClientRoot: $('save-client-root'),
    settingsClientDownloadAction: $('settings-client-download-action'),
    settingsSupportedClientDownload: $('settings-supported-client-download'),
    forceFullVerification: $('force-full-verification'),
    protonSetting: $('proton-setting'),
    protonSelect: $('proton-select'),
    protonHelp: $('proton-help'),
    saveProton: $('save-proton'),
    windowDecorations: $('window-decorations'),
    launcherUpdateStatus: $('launcher-update-status'),
    launcherVersion: $('launcher-version'),
    checkLauncherUpdate: $('check-launcher-update'),
    passwordResetDialog: $('password-reset-dialog'),
    openPasswordReset: $('open-password-reset'),
    passwordResetError: $('password-reset-error'),
    clientDetailsDialog: $('client-details-dialog'),
    installationPath: $('installation-path'),
    clientDisposition: $('client-disposition'),
    contentVersion: $('content-version'),
    clientDetailsSettings: $('client-details-settings'),
    platformLabel: $('platform-label'),
    openPlayerGuide: $('open-player-guide'),
  };
  el.progressTrack = el.progressWrap.querySelector('.progress-track');
  el.loginButtonLabel = el.loginButton.querySelector('.button-label');

  function setShown(element, shown) {
    element.classList.toggle('hidden', !shown);
  }

  function setText(element, text) {
    element.textContent = text;
  }

  function isShown(element) {
    return !element.classList.contains('hidden');
  }

  // ---------------------------------------------------------------------------------------------
  // Page state

  const MAINTENANCE_POLL_INTERVAL_MS = 10000;

  let currentState = null;
  let settings = null;
  let launcherUpdateState = null;
  let activeActionIntent = null;
  let progressActivity = null;
  // The folder field while the player edits it: typed text stays through every redraw until the
  // player saves it or opens the settings again. `edits` counts the player's changes, so the
  // answer of a save ends the typing only when nothing was typed after the save began.
  const clientRootField = { typed: false, edits: 0 };
  // The download offer `render` last drew the dock with.
  let dockOffer = false;
  // The highest launch number of any snapshot rendered or game seen to end; null while unknown.
  // Every game started before a Play has a number up to what it was when that Play was pressed,
  // that Play's own game a higher one.
  let newestLaunchNumber = null;
  // The Play whose outcome the action line shows: the newest launch number known when it was
  // pressed, from the press (the Play under way) through its answer or error, until anything
  // else writes or clears the line or the Play's error goes to another line. Null while the line
  // belongs to no Play. It holds the line against the ends of older games only until its own game
  // has been seen to end (`linesPlayHolds`).
  let actionLinePlay = null;
  // The highest launch number of a game seen to end; null while none.
  let newestEndedLaunch = null;
  const maintenancePoll = { timer: null, running: false, windowActive: windowIsActive() };

  // ---------------------------------------------------------------------------------------------
  // Theme

  const THEME_KEY = 'corvane-launcher-theme';

  function currentTheme() {
    return document.documentElement.getAttribute('data-theme') === 'light' ? 'light' : 'dark';
  }

  function labelThemeToggle() {
    el.themeToggle.setAttribute(
      'aria-label', currentTheme() === 'light' ? 'Switch to dark theme' : 'Switch to light theme');
  }

  function toggleTheme() {
    const next = currentTheme() === 'light' ? 'dark' : 'light';
    document.documentElement.setAttribute('data-theme', next);
    try {
      window.localStorage.setItem(THEME_KEY, next);
    } catch (error) {
      // The chosen theme stays in force until the page is reloaded.
    }
    labelThemeToggle();
  }

  // ---------------------------------------------------------------------------------------------
  // Presentations

  const INTENT_PRESENTATION = {
    update: ['Preparing and installing the required client update…', 'Updating client', 'Updating…'],
    repair: [
      'Preparing repair data and restoring required client files…', 'Repairing client',
      'Repairing…',
    ],
    play: ['Preparing the game and handing off your session…', 'Launching game', 'Launching…'],
    fullVerification: [
      'Re-reading and hashing every required client file…', 'Verifying all files', 'Verifying…',
    ],
  };

  const ACTIVITY_PRESENTATION = {
    verifying: ['Checking Login and every required client file…', 'Checking client', 'Checking…'],
    savingRepairData: [
      'Saving and verifying local repair data…', 'Preparing repair data', 'Saving…',
    ],
    recovering: ['Finishing an interrupted client update…', 'Recovering client', 'Recovering…'],
    launching: [
      'Preparing the game and handing off your session…', 'Launching game', 'Launching…',
    ],
    running: [
      'Velmoran is running. Updates remain locked until it exits.', 'Game running', 'Playing',
    ],
  };

  const DISPOSITION_BADGE = {
    noClientSelected: ['No client selected', 'blocked'],
    updateAvailable: ['Files need update', 'update'],
    ready: ['Files verified', 'ready'],
    repairAvailable: ['Files damaged', 'update'],
    unsupportedFiles: ['Unsupported files', 'blocked'],
  };

  function activityPresentation(activity, intent, disposition) {
    if (activity === 'verifying' && intent) {
      return INTENT_PRESENTATION[intent];
    }
    if (activity === 'applying') {
      const repair = intent === 'repair' || (!intent && disposition === 'repairAvailable');
      return INTENT_PRESENTATION[repair ? 'repair' : 'update'];
    }
    if (activity === 'launching' && intent === 'play') {
      return INTENT_PRESENTATION.play;
    }
    return ACTIVITY_PRESENTATION[activity];
  }

  function setStatusTitle(text, style) {
    setText(el.statusTitle, text);
    el.statusTitle.className = style ? `status-title ${style}` : 'status-title';
  }

  function setMainAction(text, action, enabled) {
    setText(el.mainAction, text);
    el.mainAction.dataset.action = action;
    el.mainAction.disabled = !enabled;
  }

  function showPresentation(presentation) {
    setText(el.statusCopy, presentation[0]);
    setText(el.statusTitle, presentation[1]);
    setText(el.mainAction, presentation[2]);
  }

  function setLoginButton(text, enabled) {
    setText(el.loginButtonLabel, text);
    el.loginButton.disabled = !enabled;
  }

  // ---------------------------------------------------------------------------------------------
  // Settings record

  function settingsClientRoot() {
    return ownString(settings, 'clientRoot');
  }

  function downloadOffered() {
    return ownFlag(settings, 'supportedClientDownloadAvailable');
  }

  // Shows the folder in the client details and, unless the player is typing there, in the
  // folder field.
  function showClientFolder(clientRoot) {
    setText(el.installationPath, clientRoot || 'No game folder selected');
    el.installationPath.title = clientRoot;
    if (!clientRootField.typed) {
      el.clientRoot.value = clientRoot;
    }
  }

  function onClientRootInput() {
    clientRootField.typed = true;
    clientRootField.edits += 1;
  }

  // The folder field follows the kept settings again, from their folder on.
  function releaseClientRootField() {
    clientRootField.typed = false;
    showClientFolder(settingsClientRoot());
  }

  // Called when a save begun at `edits` has its answer: the field follows the settings again,
  // unless the player typed after the save began.
  function endClientRootTyping(edits) {
    if (clientRootField.edits === edits) {
      releaseClientRootField();
    }
  }

  // The number the back end gives every settings record it makes, rising in the order they are
  // made; 0 for a record without one.
  function settingsNumber(record) {
    const value = ownNumber(record, 'sequence');
    return value !== undefined && Number.isSafeInteger(value) && value > 0 ? value : 0;
  }

  function applyDecorationsCheckbox() {
    el.windowDecorations.checked = ownValue(settings, 'windowDecorations') !== false;
  }

  // ---------------------------------------------------------------------------------------------
  // Client disposition

  function renderClientDisposition(disposition) {
    const badge = DISPOSITION_BADGE[disposition] || ['Not verified', 'blocked'];
    setText(el.clientDisposition, badge[0]);
    el.clientDisposition.className = `file-state ${badge[1]}`;
    const known = disposition === null || Object.prototype.hasOwnProperty.call(
      DISPOSITION_BADGE, disposition);
    const mustChooseSource = disposition === 'noClientSelected' ||
      disposition === 'unsupportedFiles';
    const offered = downloadOffered();
    setShown(el.clientSourceActions, mustChooseSource && offered);
    setShown(el.supportedClientDownload, mustChooseSource && offered);
    setShown(el.selectGameFolder, mustChooseSource);
    setShown(el.mainAction, !mustChooseSource);
    setShown(el.settingsClientDownloadAction, offered);
    dockOffer = offered;
    return { known, mustChooseSource };
  }

  // ---------------------------------------------------------------------------------------------
  // Render

  function render(snapshot) {
    const state = isRecord(snapshot) ? snapshot : {};
    currentState = isRecord(snapshot) ? snapshot : null;
    const launchNumber = ownLaunchNumber(state);
    if (launchNumber !== null) {
      newestLaunchNumber = Math.max(launchNumber, newestLaunchNumber ?? 0);
    }
    renderLauncherUpdate(launcherUpdateState);

    // Reset every actionable control.
    setShown(el.statusCopy, true);
    setShown(el.unsupportedClientHelp, false);
    setMainAction('Unavailable', '', false);
    for (const control of [
      el.logout, el.selectGameFolder, el.browseClientRoot, el.saveClientRoot,
      el.forceFullVerification, el.clientRoot, el.protonSelect, el.saveProton,
    ]) {
      control.disabled = true;
    }

    const phase = taggedKind(state, 'phase');
    const authentication = taggedKind(state, 'authentication');
    const service = taggedKind(state, 'service');
    const disposition = taggedKind(state, 'clientDisposition');
    const activity = taggedKind(state, 'activity');
    const contract = taggedKind(state, 'contentContract');
    const clientAction = taggedKind(state, 'clientAction');
    const signedIn = authentication === 'signedIn';
    const maintenance = service === 'unavailable';
    const recovery = phase === 'recoveryRequired';
    const intent = activeActionIntent;

    setText(el.contentVersion, ownString(state, 'contentVersion') || 'Not checked');
    el.clientDetailsSettings.disabled = !(signedIn && !recovery);

    scheduleMaintenancePoll(currentState);
    syncProgressActivity(activity, signedIn, intent);

    // Maintenance banner.
    setShown(el.maintenance, maintenance);
    if (maintenance) {
      const serviceValue = ownValue(state, 'service');
      const phaseValue = ownValue(state, 'phase');
      setText(el.maintenanceTitle, 'Maintenance');
      setText(el.maintenanceMessage, ownString(serviceValue, 'message') ||
        ownString(phaseValue, 'message') || 'The Login service is unavailable.');
    }
    setShown(el.maintenancePoll, pollCondition(currentState));

    // Views.
    const launcherShown = signedIn || recovery;
    setShown(el.launcherView, launcherShown);
    setShown(el.loginView, !launcherShown);
    setShown(el.loadingView, false);
    document.body.setAttribute('data-view', launcherShown ? 'launcher' : 'login');
    setShown(el.identity, signedIn);
    if (!signedIn && el.settingsDialog.open) {
      el.settingsDialog.close();
    }
    if (!launcherShown && el.clientDetailsDialog.open) {
      el.clientDetailsDialog.close();
    }

    // Password reset.
    const resetRequired = authentication === 'passwordResetRequired';
    passwordResetPrompt.sync(resetRequired);
    if (resetRequired) {
      setText(el.loginError, 'You must reset your password before you can play.');
    }

    setText(el.username, ownString(state, 'username'));
    const { known, mustChooseSource } = renderClientDisposition(disposition);

    const activityKnown = activity !== null && activity !== INVALID;
    const dockActive = Boolean(intent) || (activityKnown && activity !== 'running');
    if (intent || activityKnown || mustChooseSource) {
      setShown(el.statusCopy, false);
    }
    if (dockActive || recovery) {
      setShown(el.clientSourceActions, false);
      setShown(el.selectGameFolder, false);
      setShown(el.mainAction, true);
    }

    if (recovery) {
      setText(el.statusCopy, 'Finish the interrupted client update before the launcher can continue.');
      setShown(el.statusCopy, true);
      setShown(el.clientSourceActions, false);
      setStatusTitle('Recovery required', 'blocked');
      setMainAction('Retry recovery', 'refresh_status', true);
      return;
    }

    if (!signedIn) {
      const authenticating = authentication === 'authenticating' || phase === 'authenticating';
      const activitySet = activity !== null;
      if (authenticating) {
        setLoginButton('Signing in…', false);
      } else if (activitySet) {
        setLoginButton('Working…', false);
      } else {
        setLoginButton('Sign in', true);
      }
      return;
    }

    setLoginButton('Sign in', true);
    const busy = activity !== null || Boolean(intent);
    setStatusTitle(el.statusTitle.textContent, '');

    const anyInvalid = [phase, authentication, service, disposition, activity, contract,
      clientAction].includes(INVALID);
    if (anyInvalid || !known) {
      setText(el.statusCopy, 'This launcher does not understand the reported client state.');
      setShown(el.statusCopy, true);
      setShown(el.clientSourceActions, false);
      setShown(el.selectGameFolder, false);
      setShown(el.mainAction, true);
      setStatusTitle('Launcher unavailable', 'blocked');
      return;
    }

    for (const control of [
      el.logout, el.selectGameFolder, el.browseClientRoot, el.saveClientRoot, el.clientRoot,
      el.protonSelect, el.saveProton,
    ]) {
      control.disabled = busy;
    }
    el.forceFullVerification.disabled = busy || !(contract === 'v2' &&
      ownFlag(state, 'clientSelected'));

    if (activity === null && intent) {
      showPresentation(INTENT_PRESENTATION[intent]);
      setStatusTitle(INTENT_PRESENTATION[intent][1], 'update');
      return;
    }
    if (activity !== null) {
      const presentation = activityPresentation(activity, intent, disposition);
      showPresentation(presentation);
      setStatusTitle(presentation[1], activity === 'running' ? 'ready' : 'update');
      return;
    }

    const checking = phase === 'checking';
    if (contract === 'v2') {
      const configured = ownFlag(state, 'gameRootConfigured') && ownFlag(state, 'platformReady');
      if (service === 'available' && clientAction === 'playManaged' && disposition === 'ready') {
        if (configured) {
          setText(el.statusCopy, 'Your client is current and ready to launch.');
          setShown(el.statusCopy, false);
          setStatusTitle('Ready to play', 'ready');
        } else {
          setText(el.statusCopy, 'The client files are ready. Complete launcher settings to play.');
          setShown(el.statusCopy, true);
          setStatusTitle('Setup required', 'update');
        }
        const allowed = checking && signedIn && configured;
        setMainAction('Play', allowed ? 'play' : '', allowed);
        return;
      }
      if (service === 'available' && clientAction === 'applyManaged' &&
          (disposition === 'updateAvailable' || disposition === 'repairAvailable')) {
        const repair = disposition === 'repairAvailable';
        setText(el.statusCopy, repair ?
          'Required client files are missing or damaged and must be repaired before playing.' :
          'This supported r208022 client can be updated to the required release.');
        setShown(el.statusCopy, false);
        setStatusTitle(repair ? 'Repair required' : 'Update available', 'update');
        const allowed = checking && signedIn && ownFlag(state, 'clientSelected') &&
          ownFlag(state, 'gameRootConfigured');
        setMainAction(repair ? 'Repair' : 'Update', allowed ? 'update_client' : '', allowed);
        return;
      }
      let copy;
      if (maintenance) {
        copy = 'Play and client changes are disabled until the Login service responds.';
      } else if (disposition === 'noClientSelected') {
        copy = 'Choose the folder that contains your r208022 client.';
      } else if (disposition === 'unsupportedFiles') {
        copy = 'These files are not a supported r208022 client. Choose another folder or download it below.';
      } else {
        copy = 'Play is unavailable until the complete required client release is verified.';
      }
      setText(el.statusCopy, copy);
      let title;
      if (disposition === 'noClientSelected') {
        title = 'No client selected';
      } else if (disposition === 'unsupportedFiles') {
        title = 'Unsupported client';
      } else if (maintenance) {
        title = {
          ready: 'Client ready',
          updateAvailable: 'Client update ready',
          repairAvailable: 'Repair required',
        }[disposition] || 'Client unavailable';
      } else {
        title = 'Client not ready';
      }
      let style = 'blocked';
      if (maintenance && disposition === 'ready') {
        style = 'ready';
      } else if (maintenance && (disposition === 'updateAvailable' ||
                                 disposition === 'repairAvailable')) {
        style = 'update';
      }
      setStatusTitle(title, style);
      setShown(el.unsupportedClientHelp, disposition === 'unsupportedFiles');
      if (maintenance) {
        setShown(el.statusCopy, false);
      } else if (checking && disposition === null && clientAction === null) {
        setText(el.statusCopy, 'The client check stopped before it completed.');
        setShown(el.statusCopy, true);
        setMainAction('Retry', 'refresh_status', true);
      }
      return;
    }

    const retryable = !maintenance && checking && disposition === null && clientAction === null;
    if (maintenance) {
      setText(el.statusCopy, 'Play and client changes are disabled until the Login service responds.');
      setShown(el.statusCopy, false);
      setStatusTitle('Client unavailable', 'blocked');
      setMainAction('Unavailable', '', false);
    } else if (retryable) {
      setText(el.statusCopy, 'The client check stopped before it completed.');
      setShown(el.statusCopy, true);
      setStatusTitle('Check interrupted', 'update');
      setMainAction('Retry', 'refresh_status', true);
    } else {
      setText(el.statusCopy, 'Checking the required client release…');
      setStatusTitle('Checking client', 'update');
      setMainAction('Checking…', '', false);
    }
  }

  // ---------------------------------------------------------------------------------------------
  // Error routing

  // Writes an error line; every text that a handler puts on the action line goes through here. A
  // text there ends the hold of the Play whose outcome the line showed, unless it is that Play's
  // own (`play`, the launch number noted when it was pressed). A Play's own text on any other line
  // ends its hold too: the action line then shows none of that Play's outcome.
  function setLine(line, text, play = null) {
    setText(line, text);
    if (line === el.actionError) {
      actionLinePlay = play;
    } else if (play !== null) {
      actionLinePlay = null;
    }
  }

  function clearErrors(...lines) {
    for (const line of lines) {
      setLine(line, '');
    }
  }

  function showSettingsError(text) {
    if (el.settingsDialog.open) {
      setLine(el.settingsError, text);
    }
  }

  // Reads the state again, renders it and puts the text on the line that the new state calls for
  // (`play`: the Play whose error it is, see `setLine`).
  async function renderStateAndRoute(text, lineWithoutState, play = null) {
    let state;
    try {
      state = await invoke('get_state');
    } catch (error) {
      setLine(lineWithoutState, text, play);
      return;
    }
    render(state);
    setLine(taggedKind(state, 'authentication') === 'signedIn' ? el.actionError : el.loginError,
      text, play);
  }

  // ---------------------------------------------------------------------------------------------
  // Main action and intents

  function beginIntent(intent) {
    activeActionIntent = intent;
    if (currentState) {
      render(currentState);
    }
    beginProgressForIntent(intent);
  }

  async function onMainAction() {
    clearErrors(el.actionError, el.loginError);
    const action = el.mainAction.dataset.action;
    if (action !== 'update_client' && action !== 'play' && action !== 'refresh_status') {
      return;
    }
    let intent = null;
    let play = null;
    if (action === 'update_client') {
      intent = taggedKind(currentState, 'clientDisposition') === 'repairAvailable' ?
        'repair' : 'update';
    } else if (action === 'play') {
      intent = 'play';
      play = newestLaunchNumber;
      actionLinePlay = play;
    }
    if (intent) {
      beginIntent(intent);
    } else {
      el.mainAction.disabled = true;
    }
    try {
      const result = await invoke(action);
      activeActionIntent = null;
      render(result);
    } catch (error) {
      activeActionIntent = null;
      if (currentState) {
        render(currentState);
      }
      await renderStateAndRoute(errorText(error), el.actionError, play);
    }
  }

  // ---------------------------------------------------------------------------------------------
  // Maintenance poll

  function windowIsActive() {
    return document.visibilityState === 'visible' && document.hasFocus();
  }

  function pollCondition(state) {
    if (!maintenancePoll.windowActive || !isRecord(state)) {
      return false;
    }
    return taggedKind(state, 'phase') === 'maintenance' &&
      taggedKind(state, 'service') === 'unavailable' &&
      ownFlag(ownValue(state, 'service'), 'autoRetry');
  }

  function cancelPollTimer() {
    if (maintenancePoll.timer !== null) {
      clearTimeout(maintenancePoll.timer);
      maintenancePoll.timer = null;
    }
  }

  function scheduleMaintenancePoll(state) {
    if (!pollCondition(state)) {
      cancelPollTimer();
      return;
    }
    if (!maintenancePoll.running && maintenancePoll.timer === null) {
      maintenancePoll.timer = setTimeout(() => {
        maintenancePoll.timer = null;
        runMaintenancePoll();
      }, MAINTENANCE_POLL_INTERVAL_MS);
    }
  }

  async function runMaintenancePoll() {
    if (!pollCondition(currentState) || maintenancePoll.running) {
      return;
    }
    maintenancePoll.running = true;
    try {
      render(await invoke('poll_service'));
    } catch (error) {
      try {
        render(await invoke('get_state'));
      } catch (ignored) {
        // A failed poll shows nothing; the next poll is the recovery.
      }
    } finally {
      maintenancePoll.running = false;
      scheduleMaintenancePoll(currentState);
    }
  }

  function onWindowActivity() {
    const active = windowIsActive();
    if (active === maintenancePoll.windowActive) {
      return;
    }
    maintenancePoll.windowActive = active;
    cancelPollTimer();
    if (active) {
      runMaintenancePoll();
    }
    setShown(el.maintenancePoll, pollCondition(currentState));
  }

  // ---------------------------------------------------------------------------------------------
  // Client progress

  const PROGRESS_TARGET_LABELS = {
    'client-compact': 'Client database',
    'cry-render-d3d10': 'Render library',
    'cry-system': 'System library',
    'game-pak': 'Game archive',
    'repair-source': 'Repair data',
    'client-files': 'Client files',
    complete: 'Complete',
  };

  const STARTING_TEXT = {
    update: 'Updating…',
    repair: 'Repairing…',
    play: 'Launching…',
    fullVerification: 'Starting full verification…',
  };

  const PROGRESS_ACTIVITIES = ['verifying', 'savingRepairData', 'applying', 'recovering',
    'launching'];

  function targetLabel(targetId, fallback) {
    return typeof targetId === 'string' &&
      Object.prototype.hasOwnProperty.call(PROGRESS_TARGET_LABELS, targetId) ?
      PROGRESS_TARGET_LABELS[targetId] : fallback;
  }

  function startingText(intent) {
    return STARTING_TEXT[intent] || 'Starting…';
  }

  function progressLabel(detail, intent) {
    const subject = detail || 'Client files';
    switch (intent) {
      case 'update': return `Updating client: ${subject}`;
      case 'repair': return `Repairing client: ${subject}`;
      case 'play': return `Preparing launch: ${subject}`;
      case 'fullVerification': return `Full verification: ${subject}`;
      default: return detail ? `Verifying ${detail}` : 'Client update progress';
    }
  }

  function setIndeterminateProgress(text = 'Starting…', intent = activeActionIntent) {
    el.progressTrack.classList.add('indeterminate');
    el.progressBar.style.width = '';
    el.progressTrack.setAttribute('aria-label',
      intent ? progressLabel('', intent) : 'Client work in progress');
    el.progressTrack.removeAttribute('aria-valuenow');
    el.progressTrack.setAttribute('aria-valuetext', text);
    setText(el.progressCopy, text);
  }

  function setDeterminateProgress(completed, total, detail = '', intent = activeActionIntent) {
    if (typeof completed !== 'number' || typeof total !== 'number' ||
        !Number.isFinite(completed) || !Number.isFinite(total) || !(total > 0)) {
      setIndeterminateProgress('Starting…', intent);
      return;
    }
    const percent = Math.min(100, Math.max(0, Math.floor((completed * 100) / total)));
    const text = detail ? `${detail} · ${percent}%` : `${percent}%`;
    el.progressTrack.classList.remove('indeterminate');
    el.progressBar.style.width = `${percent}%`;
    el.progressTrack.setAttribute('aria-label', progressLabel(detail, intent));
    el.progressTrack.setAttribute('aria-valuenow', String(percent));
    el.progressTrack.setAttribute('aria-valuetext', text);
    setText(el.progressCopy, text);
  }

  function resetProgress() {
    el.progressTrack.classList.remove('indeterminate');
    el.progressBar.style.width = '0%';
    el.progressTrack.setAttribute('aria-label', 'Client progress');
    el.progressTrack.setAttribute('aria-valuenow', '0');
    el.progressTrack.removeAttribute('aria-valuetext');
    setText(el.progressCopy, '0%');
  }

  function isManagedIntent(intent) {
    return intent === 'update' || intent === 'repair';
  }

  function syncProgressActivity(activity, signedIn, intent) {
    let key = null;
    if (signedIn && PROGRESS_ACTIVITIES.includes(activity)) {
      key = isManagedIntent(intent) ? `managedApply:${intent}` : `${activity}:${intent || 'status'}`;
    }
    setShown(el.progressWrap, key !== null);
    if (key === progressActivity) {
      return;
    }
    progressActivity = key;
    if (key === null) {
      resetProgress();
    } else if (isManagedIntent(intent)) {
      setDeterminateProgress(0, 100, 'Client files', intent);
    } else {
      setIndeterminateProgress(startingText(intent), intent);
    }
  }

  function beginProgressForIntent(intent) {
    progressActivity = `pending:${intent}`;
    setShown(el.progressWrap, true);
    if (isManagedIntent(intent)) {
      setDeterminateProgress(0, 100, 'Client files', intent);
    } else {
      setIndeterminateProgress(startingText(intent), intent);
    }
  }

  function onDownloadProgress(payload) {
    if (isManagedIntent(activeActionIntent)) {
      return;
    }
    setDeterminateProgress(ownValue(payload, 'downloaded'), ownValue(payload, 'total'));
  }

  function onVerificationProgress(payload) {
    if (isManagedIntent(activeActionIntent)) {
      return;
    }
    const targetId = ownValue(payload, 'targetId');
    if (activeActionIntent === 'play' && targetId !== 'game-pak' && targetId !== 'repair-source') {
      return;
    }
    setDeterminateProgress(ownValue(payload, 'completed'), ownValue(payload, 'total'),
      targetLabel(targetId, 'Client file'));
  }

  function onManagedOperationProgress(payload) {
    if (!isManagedIntent(activeActionIntent)) {
      return;
    }
    setDeterminateProgress(ownValue(payload, 'completed'), ownValue(payload, 'total'),
      targetLabel(ownValue(payload, 'targetId'), 'Client files'));
  }

  // ---------------------------------------------------------------------------------------------
  // Game exit

  function exitCodeText(code) {
    const hex = (code >>> 0).toString(16).toUpperCase().padStart(8, '0');
    return `The game exited with code ${code} (0x${hex}).`;
  }

  // True while the Play whose outcome the action line shows holds the line: until its own game
  // (a launch number above the one noted for it) has been seen to end.
  function linesPlayHolds() {
    return actionLinePlay !== null &&
      (newestEndedLaunch === null || newestEndedLaunch <= actionLinePlay);
  }

  // True when the payload names a game that was started before the Play that holds the action
  // line: that Play's answer or error, or its own game, is newer than this game's end.
  function olderThanLinesPlay(payload) {
    const launchNumber = ownLaunchNumber(payload);
    return launchNumber !== null && linesPlayHolds() && launchNumber <= actionLinePlay;
  }

  // True when the payload reports a game that was seen to end, with or without an exit code (a
  // Windows game ended by a signal or with its Wine server has none); false for a wait that failed,
  // whose game may still run.
  function gameSeenToEnd(payload) {
    const ended = ownValue(payload, 'gameEnded');
    return typeof ended === 'boolean' ? ended : typeof ownValue(payload, 'exitCode') === 'number';
  }

  // The end of a game, with the launcher's state after it. The end of a game seen to end that was
  // followed by a newer Play leaves the action line to that Play while the line shows its outcome
  // and that Play's own game has not ended. A wait that failed, whose game may still run, is always
  // shown.
  async function onGameExited(payload) {
    const exitCode = ownValue(payload, 'exitCode');
    const error = ownValue(payload, 'error');
    const launchNumber = ownLaunchNumber(payload);
    const ended = gameSeenToEnd(payload);
    if (ended && olderThanLinesPlay(payload)) {
      // The newer Play's outcome stays on the line.
    } else if (typeof error === 'string' && error !== '') {
      setLine(el.actionError, error);
    } else if (typeof exitCode === 'number' && Number.isInteger(exitCode) && exitCode !== 0) {
      setLine(el.actionError, exitCodeText(exitCode));
    }
    if (ended && launchNumber !== null) {
      newestEndedLaunch = Math.max(launchNumber, newestEndedLaunch ?? 0);
      newestLaunchNumber = Math.max(launchNumber, newestLaunchNumber ?? 0);
    }
    let state = ownValue(payload, 'state');
    if (state === undefined || state === null) {
      try {
        state = await invoke('get_state');
      } catch (ignored) {
        // The next state event redraws the page.
        return;
      }
    }
    render(state);
  }

  // ---------------------------------------------------------------------------------------------
  // Launcher update display

  const LAUNCHER_UPDATE_KINDS = ['disabled', 'idle', 'checking', 'current', 'available',
    'downloading', 'restarting', 'failed', 'recovered'];

  function readLauncherUpdate(state) {
    const kind = ownValue(state, 'kind');
    return {
      kind: typeof kind === 'string' && LAUNCHER_UPDATE_KINDS.includes(kind) ? kind : INVALID,
      currentVersion: ownString(state, 'currentVersion'),
      version: ownString(state, 'version'),
      message: ownString(state, 'message'),
      size: ownNumber(state, 'size'),
      downloaded: ownNumber(state, 'downloaded'),
      total: ownNumber(state, 'total'),
      canRetryInstall: ownFlag(state, 'canRetryInstall'),
      showBanner: ownFlag(state, 'showBanner'),
    };
  }

  function clientBusy() {
    if (activeActionIntent) {
      return true;
    }
    if (!currentState) {
      return false;
    }
    return taggedKind(currentState, 'activity') !== null ||
      taggedKind(currentState, 'phase') === 'recoveryRequired';
  }

  function sizeText(size) {
    if (size === undefined || !(size > 0)) {
      return '';
    }
    return `${(size / 1048576).toFixed(1)} MiB`;
  }

  function downloadPercent(update) {
    if (update.downloaded === undefined || update.total === undefined || !(update.total > 0)) {
      return 0;
    }
    return Math.max(0, Math.min(100, Math.floor((update.downloaded * 100) / update.total)));
  }

  function renderLauncherUpdate(state) {
    launcherUpdateState = isRecord(state) ? state : null;
    const update = readLauncherUpdate(launcherUpdateState);
    setText(el.launcherVersion,
      update.currentVersion ? `Installed v${update.currentVersion}` : '');

    // The bar is set once per rendering, to the very percentage the message shows (the bar has no
    // width transition, so no painted frame shows it behind the text).
    const percent = update.kind === 'downloading' ? downloadPercent(update) : 0;
    setShown(el.launcherUpdate, false);
    setShown(el.launcherUpdateProgress, update.kind === 'downloading');
    el.launcherUpdateProgressBar.style.width = `${percent}%`;
    el.launcherUpdateProgress.setAttribute('aria-valuenow', String(percent));
    setShown(el.installLauncherUpdate, true);
    el.installLauncherUpdate.disabled = true;
    el.checkLauncherUpdate.disabled = ['checking', 'downloading', 'restarting', 'disabled']
      .includes(update.kind);
    setText(el.checkLauncherUpdate, update.kind === 'checking' ? 'Checking…' : 'Check now');

    const banner = (title, message, button, enabled) => {
      setShown(el.launcherUpdate, true);
      setText(el.launcherUpdateTitle, title);
      setText(el.launcherUpdateMessage, message);
      setText(el.installLauncherUpdate, button);
      el.installLauncherUpdate.disabled = !enabled;
    };
    const status = (text) => setText(el.launcherUpdateStatus, text);

    switch (update.kind) {
      case 'disabled':
        status(update.message || 'Update checks are not configured.');
        break;
      case 'idle':
        status('The launcher has not checked for an update.');
        break;
      case 'checking':
        status('Checking for a signed launcher update…');
        break;
      case 'current':
        status('Launcher is current.');
        break;
      case 'available': {
        const size = sizeText(update.size);
        banner(`Launcher ${update.version} is available`,
          size ? `Signed download · ${size}` : 'Signed download', 'Update and restart',
          !clientBusy());
        status(`Launcher ${update.version} is ready to download.`);
        break;
      }
      case 'downloading':
        banner(`Downloading launcher ${update.version}`, `${percent}% complete.`, 'Downloading…',
          false);
        status(`Downloading launcher ${update.version}: ${percent}%.`);
        break;
      case 'restarting':
        banner(`Installing launcher ${update.version}`, 'The launcher restarts after installation.',
          'Restarting…', false);
        status(`Installing launcher ${update.version}.`);
        break;
      case 'recovered':
        banner('Launcher update recovered', update.message, 'Check again', true);
        status(update.message);
        break;
      case 'failed':
        if (update.showBanner) {
          const retry = update.canRetryInstall;
          banner('Launcher update failed', update.message || 'The launcher update failed.',
            retry ? 'Try again' : 'Check again', retry ? !clientBusy() : true);
        }
        status(update.message || 'The launcher update check failed.');
        break;
      default:
        status('The launcher update state is invalid.');
        el.checkLauncherUpdate.disabled = true;
        break;
    }
  }

  async function startLauncherUpdateSequence() {
    try {
      renderLauncherUpdate(await invoke('get_launcher_update_state'));
      const update = readLauncherUpdate(launcherUpdateState);
      if (update.kind === 'recovered' ||
          (update.kind === 'failed' && update.showBanner && !update.canRetryInstall)) {
        return;
      }
      renderLauncherUpdate(await invoke('check_launcher_update'));
    } catch (error) {
      setText(el.launcherUpdateStatus, errorText(error));
    }
  }

  async function onCheckLauncherUpdate() {
    try {
      renderLauncherUpdate(await invoke('check_launcher_update'));
    } catch (error) {
      setText(el.launcherUpdateStatus, errorText(error));
    }
  }

  async function onLauncherUpdateButton() {
    el.installLauncherUpdate.disabled = true;
    const update = readLauncherUpdate(launcherUpdateState);
    const command = update.kind === 'recovered' ||
      (update.kind === 'failed' && !update.canRetryInstall) ?
      'check_launcher_update' : 'install_launcher_update';
    try {
      renderLauncherUpdate(await invoke(command));
    } catch (error) {
      const text = errorText(error);
      try {
        renderLauncherUpdate(await invoke('get_launcher_update_state'));
      } catch (ignored) {
        // The banner keeps the last state received.
      }
      setText(el.launcherUpdateStatus, text);
    }
  }

  function onLauncherUpdateProgress(payload) {
    if (readLauncherUpdate(launcherUpdateState).kind !== 'downloading') {
      return;
    }
    renderLauncherUpdate(Object.assign({}, launcherUpdateState, {
      downloaded: ownValue(payload, 'downloaded'),
      total: ownValue(payload, 'total'),
    }));
  }

  // ---------------------------------------------------------------------------------------------
  // Settings loader, sign-in and sign-out

  async function loadProtonList() {
    el.protonSelect.replaceChildren();
    try {
      const versions = await invoke('detect_proton');
      const wanted = ownValue(settings, 'protonPath');
      let count = 0;
      for (const entry of Array.isArray(versions) ? versions : []) {
        const option = document.createElement('option');
        const path = ownValue(entry, 'protonPath');
        const name = ownValue(entry, 'displayName');
        option.value = typeof path === 'string' ? path : '';
        option.textContent = typeof name === 'string' ? name : option.value;
        option.selected = typeof path === 'string' && path === wanted;
        el.protonSelect.append(option);
        count += 1;
      }
      setText(el.protonHelp, count > 0 ?
        'Steam-installed versions only. Proton Experimental is preferred.' :
        'Install Proton Experimental and Steam Linux Runtime 4 from Steam Library → Tools.');
    } catch (error) {
      setText(el.protonHelp, errorText(error));
    }
  }

  // Keeps `record` as the settings unless the kept ones are newer; true when it is kept. Settings
  // arrive with answers and with events in any order: by the records' own numbers the page keeps
  // the newest it has been sent.
  function keepSettings(record) {
    if (settings !== null && settingsNumber(record) < settingsNumber(settings)) {
      return false;
    }
    settings = record;
    return true;
  }

  // Shows the kept settings in the settings' own places: the folder, the platform, the title-bar
  // checkbox and the settings' download box. The dock is `render`'s alone: it is drawn again,
  // from `currentState`, only when the download offer it shows is no longer the settings' one.
  function showSettings() {
    showClientFolder(settingsClientRoot());
    const isLinux = ownFlag(settings, 'isLinux');
    setText(el.platformLabel, isLinux ? 'Linux · Steam Proton' : 'Windows');
    applyDecorationsCheckbox();
    setShown(el.protonSetting, isLinux);
    setShown(el.settingsClientDownloadAction, downloadOffered());
    if (!currentState) {
      setShown(el.supportedClientDownload, false);
    } else if (downloadOffered() !== dockOffer) {
      render(currentState);
    }
  }

  // A settings command's answer: kept and shown when it is the newest.
  function takeSettings(record) {
    if (keepSettings(record)) {
      showSettings();
    }
  }

  // The settings loader's and "settings-changed"'s record: kept and shown when it is the newest,
  // with the Proton list loaded again on Linux.
  async function applySettings(record) {
    if (!keepSettings(record)) {
      return;
    }
    showSettings();
    if (ownFlag(settings, 'isLinux')) {
      await loadProtonList();
    }
  }

  async function loadSettings() {
    await applySettings(await invoke('get_settings'));
  }

  // "settings-changed" reaches a page in place of the answer of a settings command that a page
  // before it asked: the settings as the command left them, then the launcher's state.
  function onSettingsChanged(payload) {
    // A Proton list, when there is one, goes on loading and reports its own failure.
    applySettings(ownValue(payload, 'settings'));
    render(ownValue(payload, 'state'));
  }

  async function onLoginSubmit(event) {
    event.preventDefault();
    setLine(el.loginError, '');
    setLoginButton('Signing in…', false);
    try {
      const result = await invoke('login', {
        username: el.loginUsername.value,
        password: el.loginPassword.value,
      });
      el.loginPassword.value = '';
      render(result);
      await loadSettings();
    } catch (error) {
      el.loginPassword.value = '';
      setLoginButton('Sign in', true);
      await renderStateAndRoute(errorText(error), el.loginError);
    }
  }

  async function onLogout() {
    clearErrors(el.actionError, el.loginError);
    try {
      render(await invoke('logout'));
    } catch (error) {
      await renderStateAndRoute(errorText(error), el.loginError);
    }
  }

  // ---------------------------------------------------------------------------------------------
  // Web pages

  function signedInNow() {
    return taggedKind(currentState, 'authentication') === 'signedIn';
  }

  async function openPage(command, onFailure) {
    try {
      await invoke(command);
    } catch (error) {
      onFailure(errorText(error));
    }
  }

  function openSupportedClientDownload() {
    clearErrors(el.actionError, el.settingsError);
    openPage('open_supported_client_download', (text) => {
      setLine(el.actionError, text);
      showSettingsError(text);
    });
  }

  // ---------------------------------------------------------------------------------------------
  // Settings dialog

  function openSettings() {
    if (el.settingsDialog.open) {
      return;
    }
    el.settingsDialog.showModal();
    setLine(el.settingsError, '');
    releaseClientRootField();
    el.clientRoot.focus();
  }

  async function saveClientRoot(clientRoot) {
    clearErrors(el.actionError, el.loginError, el.settingsError);
    const edits = clientRootField.edits;
    try {
      const record = await invoke('set_client_root', { clientRoot });
      endClientRootTyping(edits);
      takeSettings(record);
      render(await invoke('get_state'));
      render(await invoke('refresh_status'));
    } catch (error) {
      const text = errorText(error);
      endClientRootTyping(edits);
      showSettingsError(text);
      try {
        takeSettings(await invoke('get_settings'));
      } catch (ignored) {
        // The folder shown stays as it was.
      }
      await renderStateAndRoute(text, el.actionError);
    }
  }

  async function browseForClientRoot() {
    try {
      const options = { directory: true, multiple: false, title: 'Select Velmoran client folder' };
      const start = settingsClientRoot();
      if (start) {
        options.defaultPath = start;
      }
      const chosen = await openFolderPicker(options);
      if (chosen === null) {
        return;
      }
      if (typeof chosen !== 'string') {
        throw new Error('The folder picker returned an invalid path.');
      }
      el.clientRoot.value = chosen;
      await saveClientRoot(chosen);
    } catch (error) {
      const text = errorText(error);
      setLine(el.actionError, text);
      showSettingsError(text);
    }
  }

  async function onForceFullVerification() {
    clearErrors(el.actionError, el.loginError, el.settingsError);
    if (el.settingsDialog.open) {
      el.settingsDialog.close();
    }
    beginIntent('fullVerification');
    try {
      const result = await invoke('force_full_verification');
      activeActionIntent = null;
      render(result);
    } catch (error) {
      activeActionIntent = null;
      if (currentState) {
        render(currentState);
      }
      await renderStateAndRoute(errorText(error), el.actionError);
    }
  }

  async function onSaveProton() {
    clearErrors(el.actionError, el.settingsError);
    try {
      keepSettings(await invoke('set_proton', { protonPath: el.protonSelect.value }));
      render(await invoke('get_state'));
    } catch (error) {
      const text = errorText(error);
      setLine(el.actionError, text);
      showSettingsError(text);
    }
  }

  async function onWindowDecorationsChange() {
    clearErrors(el.actionError, el.settingsError);
    try {
      takeSettings(
        await invoke('set_window_decorations', { enabled: el.windowDecorations.checked }));
    } catch (error) {
      const text = errorText(error);
      setLine(el.actionError, text);
      showSettingsError(text);
      applyDecorationsCheckbox();
    }
  }

  // A click on the backdrop targets the dialog element itself.
  function closeOnBackdrop(dialog) {
    dialog.addEventListener('click', (event) => {
      if (event.target === dialog) {
        dialog.close();
      }
    });
  }

  // ---------------------------------------------------------------------------------------------
  // Wiring

  const passwordResetPrompt = createPasswordResetPrompt(
    el.passwordResetDialog, el.openPasswordReset, el.passwordResetError,
    () => invoke('open_required_password_reset'));

  listen('state-changed', (payload) => render(payload));
  listen('settings-changed', onSettingsChanged);
  listen('verification-progress', onVerificationProgress);
  listen('managed-operation-progress', onManagedOperationProgress);
  listen('download-progress', onDownloadProgress);
  listen('game-exited', onGameExited);
  listen('launcher-update-changed', (payload) => renderLauncherUpdate(payload));
  listen('launcher-update-progress', onLauncherUpdateProgress);

  labelThemeToggle();
  el.themeToggle.addEventListener('click', toggleTheme);

  el.mainAction.addEventListener('click', onMainAction);
  el.loginForm.addEventListener('submit', onLoginSubmit);
  el.logout.addEventListener('click', onLogout);

  el.openPlayerGuide.addEventListener('click', () => {
    openPage('open_player_guide', (text) => {
      setLine(signedInNow() ? el.actionError : el.loginError, text);
    });
  });
  el.openCreateAccount.addEventListener('click', () => {
    openPage('open_create_account', (text) => setLine(el.loginError, text));
  });
  el.unsupportedClientHelp.addEventListener('click', () => {
    setLine(el.actionError, '');
    openPage('open_unsupported_client_guide', (text) => setLine(el.actionError, text));
  });
  el.supportedClientDownload.addEventListener('click', openSupportedClientDownload);
  el.settingsSupportedClientDownload.addEventListener('click', openSupportedClientDownload);

  el.settingsTrigger.addEventListener('click', openSettings);
  el.settingsDialog.addEventListener('cancel', () => {
    // Escape closes the dialog and hands the focus back to the settings button.
    setTimeout(() => el.settingsTrigger.focus(), 0);
  });
  closeOnBackdrop(el.settingsDialog);
  el.saveClientRoot.addEventListener('click', () => saveClientRoot(el.clientRoot.value.trim()));
  el.clientRoot.addEventListener('input', onClientRootInput);
  el.clientRoot.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      saveClientRoot(el.clientRoot.value.trim());
    }
  });
  el.browseClientRoot.addEventListener('click', browseForClientRoot);
  el.selectGameFolder.addEventListener('click', browseForClientRoot);
  el.forceFullVerification.addEventListener('click', onForceFullVerification);
  el.saveProton.addEventListener('click', onSaveProton);
  el.windowDecorations.addEventListener('change', onWindowDecorationsChange);
  el.checkLauncherUpdate.addEventListener('click', onCheckLauncherUpdate);
  el.installLauncherUpdate.addEventListener('click', onLauncherUpdateButton);

  el.showClientDetails.addEventListener('click', () => {
    if (!el.clientDetailsDialog.open) {
      el.clientDetailsDialog.showModal();
    }
  });
  closeOnBackdrop(el.clientDetailsDialog);
  el.clientDetailsSettings.addEventListener('click', () => {
    el.clientDetailsDialog.close();
    openSettings();
  });

  window.addEventListener('focus', onWindowActivity);
  window.addEventListener('blur', onWindowActivity);
  document.addEventListener('visibilitychange', onWindowActivity);

  // The window loads the page again (with this query) when the process that drew it ended, once
  // the page had asked for the start-up sequence: the back end has run it, or still runs it, and
  // refuses a second one while an activity is set. So the page shows the state as it is.
  const reloaded = new URLSearchParams(window.location.search).has('reloaded');

  window.addEventListener('load', async () => {
    startLauncherUpdateSequence();
    try {
      await loadSettings();
      render(await invoke(reloaded ? 'get_state' : 'initialize'));
    } catch (error) {
      const text = errorText(error);
      let state;
      try {
        state = await invoke('get_state');
      } catch (ignored) {
        setShown(el.loadingView, false);
        setShown(el.loginView, true);
        document.body.setAttribute('data-view', 'login');
        setLine(el.loginError, text);
        return;
      }
      render(state);
      setLine(taggedKind(state, 'authentication') === 'signedIn' ? el.actionError : el.loginError,
        text);
    }
  });
})();
