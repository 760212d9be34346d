// The password-reset prompt: a modal dialog that follows whether the back end requires a new
// password. Closing it never signs in; it opens again only after the requirement was first lifted.
'use strict';

function createPasswordResetPrompt(dialog, openButton, errorLine, openWebsite) {
  let required = false;

  openButton.addEventListener('click', async () => {
    errorLine.textContent = '';
    openButton.disabled = true;
    try {
      await openWebsite();
    } catch (error) {
      errorLine.textContent = String(error);
    } finally {
      openButton.disabled = false;
    }
  });

  return {
    sync(nowRequired) {
      const next = nowRequired === true;
      if (next === required) {
        return;
      }
      required = next;
      errorLine.textContent = '';
      if (next) {
        if (!dialog.open) {
          dialog.showModal();
        }
      } else if (dialog.open) {
        dialog.close();
      }
    },
  };
}
