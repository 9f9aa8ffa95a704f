// The zca-js stand-in against the pinned package (package.json's dev
// dependency): every name it exports exists there, the values the bridge
// uses are the same, every call it answers is one the package declares, and
// the message types it hands on are the package's own.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';
import { pathToFileURL } from 'node:url';
import * as real from 'zca-js';
import { MEDIA_CONTENT, MESSAGE_TYPES, TEXT_TYPE, realShape } from '../fakezca/messages.js';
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

// The package's table of client message types (getClientMessageType in
// dist/utils.js): the type names it tests, read from its source, and the
// codes it gives them.
const utilsFile = path.join(realDir, 'dist', 'utils.js');
// The setup installs the pinned package (package.json), so its table is there.
test('the stand-in hands on the message types of the pinned package, text as text', async () => {
  assert.ok(fs.existsSync(utilsFile), `${utilsFile} is missing: run make setup`);
  const source = fs.readFileSync(utilsFile, 'utf8');
  const body = /export function getClientMessageType\(msgType\) \{([\s\S]*?)\n\}/.exec(source);
  assert.ok(body, 'dist/utils.js defines getClientMessageType');
  const named = [...body[1].matchAll(/msgType === "([^"]+)"/g)].map((m) => m[1]);
  assert.deepEqual([...MESSAGE_TYPES].sort(), [...new Set(named)].sort());
  const { getClientMessageType } = await import(pathToFileURL(utilsFile).href);
  const textCode = getClientMessageType(TEXT_TYPE);
  assert.equal(textCode, getClientMessageType('not a type'), 'the text type is what an unknown type falls back to');
  for (const type of Object.keys(MEDIA_CONTENT)) {
    assert.notEqual(getClientMessageType(type), textCode, `${type} is not text`);
    assert.ok(MEDIA_CONTENT[type] && typeof MEDIA_CONTENT[type] === 'object', `${type} carries an object content`);
  }
  // What the listener hands on: text as "webchat" with string content, each
  // media type with its object content.
  const shapes = [realShape({ type: 0, data: { msgId: 't', content: 'chào' } }).data,
    ...Object.keys(MEDIA_CONTENT).map((msgType) => realShape({ type: 0, data: { msgId: msgType, msgType } }).data)];
  assert.deepEqual(shapes[0], { msgId: 't', content: 'chào', msgType: TEXT_TYPE });
  for (const data of shapes.slice(1)) assert.deepEqual(data.content, MEDIA_CONTENT[data.msgType], data.msgType);
});
