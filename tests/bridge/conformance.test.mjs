// The zca-js stand-in against the pinned package (package.json's dev
// dependency): every name it exports exists there, the values the bridge
// uses are the same, and every call it answers is one the package declares.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';
import * as real from 'zca-js';
import { FAKEZCA, SCRIPT } from './harness.mjs';

// The stand-in records into its working folder, so it is loaded in a child
// with a folder of its own.
function standIn() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tv-fakezca-'));
  try {
    const probe = `
      import * as m from ${JSON.stringify(path.join(FAKEZCA, 'index.js'))};
      const api = {};
      const zalo = new m.Zalo({ selfListen: true });
      const proto = (o) => Object.getOwnPropertyNames(Object.getPrototypeOf(o)).filter((n) => n !== 'constructor');
      api.zalo = proto(zalo);
      const a = await zalo.login({});
      api.api = proto(a);
      api.listener = proto(a.listener);
      console.log(JSON.stringify({ names: Object.keys(m), ThreadType: m.ThreadType,
        LoginQRCallbackEventType: m.LoginQRCallbackEventType, Reactions: m.Reactions, api }));
      process.exit(0);`;
    return JSON.parse(execFileSync(process.execPath, ['--input-type=module', '-e', probe], { cwd: dir, encoding: 'utf8' }));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const require = createRequire(import.meta.url);
// The package exports no package.json: climb from its entry to its folder.
let realDir = path.dirname(require.resolve('zca-js'));
while (!fs.existsSync(path.join(realDir, 'package.json'))) realDir = path.dirname(realDir);
const declared = (file) => fs.readFileSync(path.join(realDir, 'dist', file), 'utf8');

test('the stand-in is the pinned zca-js in every name and value the bridge uses', () => {
  assert.equal(JSON.parse(fs.readFileSync(path.join(realDir, 'package.json'), 'utf8')).version, '2.2.0');
  const fake = standIn();
  for (const name of fake.names) assert.ok(name in real, `zca-js exports ${name}`);
  const imported = /import \{([^}]*)\} from 'zca-js'/.exec(fs.readFileSync(SCRIPT, 'utf8'))[1].split(',').map((s) => s.trim());
  for (const name of imported) {
    assert.ok(name in real, `the pinned package exports ${name}`);
    assert.ok(fake.names.includes(name), `the stand-in exports ${name}`);
  }
  assert.equal(real.ThreadType.User, 0);
  assert.equal(real.ThreadType.Group, 1);
  assert.deepEqual(fake.ThreadType, { ...real.ThreadType });
  assert.deepEqual(Object.values(real.LoginQRCallbackEventType).filter((v) => typeof v === 'number'), [0, 1, 2, 3, 4]);
  assert.deepEqual(fake.LoginQRCallbackEventType, { ...real.LoginQRCallbackEventType });
  assert.equal(real.Reactions.HEART, '/-heart');
  assert.equal(real.Reactions.HAHA, ':>');
  for (const [k, v] of Object.entries(fake.Reactions)) assert.equal(v, real.Reactions[k], `Reactions.${k}`);

  for (const m of fake.api.zalo) assert.equal(typeof real.Zalo.prototype[m], 'function', `Zalo.${m}`);
  const apis = declared('apis.d.ts');
  for (const m of fake.api.api) assert.match(apis, new RegExp(`\\n\\s+${m}[:(]`), `API.${m}`);
  assert.match(apis, /listener: Listener;/);
  const listener = declared('apis/listen.d.ts');
  for (const m of fake.api.listener) assert.match(listener, new RegExp(`\\n\\s+${m}\\(`), `Listener.${m}`);
  for (const e of ['connected', 'disconnected', 'closed', 'error', 'message', 'old_messages']) {
    assert.match(listener, new RegExp(`\\n\\s+${e}: \\[`), `listener event ${e}`);
  }
  assert.match(listener, /private ws;/);
});
