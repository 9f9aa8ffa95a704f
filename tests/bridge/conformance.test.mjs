// The zca-js stand-in against the pinned package (package.json's dev
// dependency): every name it exports exists there, the values the bridge
// uses are the same, every call it answers is one the package declares, and
// the message types it hands on are the package's own. Without the package
// (npm ci not run) every test fails saying so.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';
import { pathToFileURL } from 'node:url';
import { GROUP_MESSAGE_FIELDS, MEDIA_CONTENT, MESSAGE_CLASS_FIELDS, MESSAGE_FIELDS, MESSAGE_TYPES, TEXT_TYPE,
  realShape } from '../fakezca/messages.js';
import { FAKEZCA, SCRIPT, ZCA_JS_DIR, ZCA_JS_MISSING as MISSING } from './harness.mjs';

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

const realDir = ZCA_JS_DIR;
const real = realDir === null ? null : await import('zca-js');
const declared = (file) => fs.readFileSync(path.join(realDir, 'dist', file), 'utf8');

// The top-level field names of one `export type Name = ... {` or
// `export declare class Name {` block of a declaration file.
function declaredFields(source, head) {
  const from = source.indexOf(head);
  assert.ok(from >= 0, `the package declares ${head}`);
  const lines = source.slice(from).split('\n').slice(1);
  const end = lines.findIndex((l) => /^}/.test(l));
  return lines.slice(0, end).map((l) => /^ {4}(?:readonly )?(\w+)\??:/.exec(l)).filter(Boolean).map((m) => m[1]);
}

test('the stand-in is the pinned zca-js in every name and value the bridge uses', () => {
  assert.ok(real, MISSING);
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
test('the stand-in hands on the message types of the pinned package, text as text', async () => {
  assert.ok(real, MISSING);
  const utilsFile = path.join(realDir, 'dist', 'utils.js');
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

// A field the real message types lack never reaches the bridge: the
// stand-in refuses it rather than hand it on.
test('the stand-in hands on only the fields of the package\'s message types', () => {
  assert.ok(real, MISSING);
  const source = declared('models/Message.d.ts');
  assert.deepEqual(declaredFields(source, 'export type TMessage = {'), MESSAGE_FIELDS);
  assert.match(source, /export type TGroupMessage = TMessage & \{\n\s+mentions: /);
  assert.deepEqual(GROUP_MESSAGE_FIELDS, [...MESSAGE_FIELDS, 'mentions']);
  for (const cls of ['UserMessage', 'GroupMessage']) {
    assert.deepEqual(declaredFields(source, `export declare class ${cls} {`), MESSAGE_CLASS_FIELDS, cls);
  }
  const cases = [
    [{ type: 1, threadId: 'g1', data: { msgId: 'm', threadName: 'Nhóm' } }, "zca-js's TGroupMessage has no field threadName"],
    [{ type: 1, data: { groupName: 'Nhóm' } }, "zca-js's TGroupMessage has no field groupName"],
    [{ type: 0, data: { mentions: [] } }, "zca-js's TMessage has no field mentions"],
    [{ type: 0, msgType: 'chat.photo', data: {} }, "zca-js's messages have no field msgType"],
  ];
  for (const [message, error] of cases) assert.throws(() => realShape(message), { message: error });
  assert.equal(realShape({ type: 1, data: { mentions: [], quote: undefined } }).data.msgType, TEXT_TYPE);
});
