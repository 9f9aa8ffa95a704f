// What the settings page tests share: the width check of an open view and
// the daemon set up with the loopback stand-in of cli-proxy-api.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Daemon, insertRow, storeTime } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const FAKE_CPA = path.join(here, '..', 'fakecpa', 'cli-proxy-api');

// Every element of `selector` and inside it lies within the viewport's width.
export async function assertFitsWidth(page, selector) {
  const wide = await page.evaluate((sel) => {
    const out = [];
    const vw = document.documentElement.clientWidth;
    for (const root of document.querySelectorAll(sel)) {
      for (const node of [root, ...root.querySelectorAll('*')]) {
        const r = node.getBoundingClientRect();
        if (r.width === 0 && r.height === 0) continue;
        if (r.left < -1 || r.right > vw + 1) out.push(`${node.tagName}.${node.className} ${Math.round(r.left)}..${Math.round(r.right)}`);
      }
    }
    return { out, vw };
  }, selector);
  assert.deepEqual(wide.out, [], `wider than ${wide.vw} px`);
}

// The page's problems (watchPage) other than the refusals with the
// `statuses` a test provokes (the reply and Chromium's console line of it).
export function unexpected(problems, statuses) {
  return problems.filter((p) => !statuses.some((s) => p.startsWith(`${s} for `) || p.includes(`status of ${s} `)));
}

// A daemon whose subscription logins run the stand-in: its login scenario is
// the first word of `modeFile` (see the stand-in's own notes), its token
// folder the user's ~/.cli-proxy-api, as the daemon itself finds it.
export async function cpaDaemon() {
  const holder = fs.mkdtempSync(path.join(fs.realpathSync(process.env.TMPDIR || '/tmp'), 'tv-cpa-'));
  const modeFile = path.join(holder, 'login-mode');
  const approve = path.join(holder, 'approve');
  fs.writeFileSync(modeFile, 'ok\n');
  const daemon = await Daemon.start({ env: { FAKECPA_LOGIN_MODE: modeFile, FAKECPA_APPROVE: approve } });
  const tokens = path.join(daemon.user, '.cli-proxy-api');
  fs.mkdirSync(tokens, { recursive: true });
  const config = path.join(holder, 'config.yaml');
  fs.writeFileSync(config, `auth-dir: "${tokens}"\nport: 8317\n`);
  daemon.seed([
    insertRow('settings', { key: 'llm.cpa.bin', value: FAKE_CPA, updated_at: storeTime() }, { replace: true }),
    insertRow('settings', { key: 'llm.cpa.config', value: config, updated_at: storeTime() }, { replace: true }),
  ]);
  const stop = daemon.stop.bind(daemon);
  daemon.stop = async () => {
    await stop();
    fs.rmSync(holder, { recursive: true, force: true });
  };
  return { daemon, tokens, modeFile, approve };
}

// A token file of the stand-in for provider `type` and `email`.
export function writeToken(tokens, type, email, extra = {}) {
  const name = `${type}-${email}.json`;
  fs.writeFileSync(path.join(tokens, name), JSON.stringify({ type, email, ...extra }), { mode: 0o600 });
  return name;
}
