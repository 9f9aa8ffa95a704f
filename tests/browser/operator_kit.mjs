// What the operator tools' page tests share: the shared confirmation dialog
// answered as the operator would, and the width check of an open dialog.
import assert from 'node:assert/strict';

// Waits for the shared confirmation (modal.js), returns its text and
// presses the confirming button, or the cancelling one when `accept` is false.
export async function answerConfirm(page, accept = true) {
  const dlg = page.locator('dialog.tv-modal[open]:has(button[data-value="ok"]):has(button[data-value="cancel"])');
  await dlg.waitFor({ timeout: 15000 });
  const text = await dlg.locator('p').innerText();
  await dlg.locator(`button[data-value="${accept ? 'ok' : 'cancel'}"]`).click();
  await dlg.waitFor({ state: 'detached', timeout: 15000 });
  return text;
}

// Asserts that nothing on the page (open dialogs included) runs past the
// screen's right edge.
export async function assertFitsScreen(page, what) {
  const o = await page.evaluate(() => ({
    scroll: document.documentElement.scrollWidth,
    inner: window.innerWidth,
    wide: [...document.querySelectorAll('body *')].filter((e) => e.getBoundingClientRect().right > window.innerWidth + 1
      && getComputedStyle(e).position !== 'fixed' && !e.closest('dialog:not([open])') && e.getClientRects().length > 0
      && !e.closest('.tool-links'))
      .slice(0, 5).map((e) => `${e.tagName.toLowerCase()}.${e.className}`),
  }));
  assert.ok(o.scroll <= o.inner && o.wide.length === 0, `${what}: ${JSON.stringify(o)}`);
}
