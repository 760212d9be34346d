// Applies the stored colour theme before the first paint. Runs blocking in the head.
(function applyStoredTheme() {
  'use strict';
  var theme = 'dark';
  try {
    var stored = window.localStorage.getItem('corvane-launcher-theme');
    if (stored === 'light' || stored === 'dark') {
      theme = stored;
    }
  } catch (error) {
    // Storage that cannot be read leaves the dark theme.
  }
  document.documentElement.setAttribute('data-theme', theme);
})();
