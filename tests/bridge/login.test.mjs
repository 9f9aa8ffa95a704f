// The bridge's start-up: saved session or QR login, the saved session file,
// the account's identity, and its exit codes.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import { SAVED_SESSION, withBridge } from './harness.mjs';

const OWN = '100';
const profile = { [OWN]: { zaloName: 'bot.z', username: 'bot', globalId: 'G100', avatar: 'me.png', phoneNumber: '0900' } };

test('a saved session logs in as the daemon starts the bridge, and is saved again 0600', async () => {
  const cookie = [{ key: 'zpw_sek', value: 'v' }];
  await withBridge({ slot: 'acc2', credentials: { imei: 'i1', cookie: JSON.stringify(cookie), userAgent: 'ua' },
    scenario: { ownId: OWN, profiles: profile, context: { imei: 'i2', cookie: [{ key: 'k2' }], userAgent: 'ua2' } } },
  async (b) => {
    const login = await b.ready();
    assert.deepEqual(b.events[0], { t: 'login', account_id: OWN, account_name: 'bot.z', account_avatar: 'me.png', global_id: 'G100' });
    assert.ok(login);
    const [load] = b.calls('load');
    assert.equal(load.cwd, b.dir);
    assert.deepEqual(load.argv, [path.join(b.dir, 'tellvane-reader.mjs')]);
    assert.deepEqual(Object.keys(load.env).sort(), ['HOME', 'LANG', 'PATH'], 'nothing but the environment given');
    assert.equal(load.env.HOME, b.home);
    // The library's own log (on standard output) and its registry check stay off.
    assert.deepEqual(b.calls('Zalo')[0].args, [{ selfListen: true, logging: false, checkUpdate: false }]);
    // A cookie saved as text is parsed before the login; a missing language is "vi".
    assert.deepEqual(b.calls('login')[0].args, [{ imei: 'i1', cookie, userAgent: 'ua', language: 'vi' }]);
    assert.deepEqual(b.calls('loginQR'), []);
    const saved = JSON.parse(fs.readFileSync(b.file('credentials.json'), 'utf8'));
    assert.deepEqual(saved, { imei: 'i2', cookie: [{ key: 'k2' }], userAgent: 'ua2', language: 'vi' });
    assert.equal(fs.statSync(b.file('credentials.json')).mode & 0o777, 0o600);
    assert.deepEqual(b.calls('listener.start')[0].args, [{ retryOnClose: true }]);
  });
});

test('an unusable saved session is deleted before the QR login', async () => {
  const cases = [
    ['not JSON', '{"imei":', {}],
    ['cookie text not JSON', JSON.stringify({ ...SAVED_SESSION, cookie: '[{' }), {}],
    ['refused by Zalo', SAVED_SESSION, { calls: { login: { throw: { message: 'Đăng nhập thất bại' } } } }],
    ['not an object', 'null', {}],
  ];
  await Promise.all(cases.map(([name, credentials, scenario]) => withBridge({ credentials, scenario }, async (b) => {
    await b.waitFor('need_login');
    assert.equal(fs.existsSync(b.file('credentials.json')), false, name);
    await b.waitFor(() => b.calls('loginQR').length > 0, 30000, 'loginQR');
    assert.deepEqual(b.calls('loginQR')[0].args, [{
      userAgent: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:133.0) Gecko/20100101 Firefox/133.0', language: 'vi' }]);
    assert.equal(b.calls('login').length, name === 'refused by Zalo' ? 1 : 0, name);
  })));
});

test('a saved session that cannot reach Zalo is kept, and no QR code is asked for', async () => {
  await withBridge({ credentials: SAVED_SESSION, scenario: { calls: { login: { throw: { network: true } } } } }, async (b) => {
    assert.equal((await b.exited).code, 1);
    assert.deepEqual(b.events, [{ t: 'err', msg: 'không kết nối được Zalo để đăng nhập bằng phiên đã lưu (giữ phiên, '
      + 'lần khởi động sau thử lại): fetch failed' }]);
    assert.equal(fs.readFileSync(b.file('credentials.json'), 'utf8'), JSON.stringify(SAVED_SESSION));
    assert.equal(b.calls('login').length, 1);
    assert.deepEqual(b.calls('loginQR'), []);
  });
});

test('QR events become lines; the session of a QR login is saved', async () => {
  await withBridge({ credentials: null, scenario: { ownId: OWN, profiles: profile, context: { imei: 'q', cookie: 'c' } } }, async (b) => {
    await b.waitFor('need_login');
    for (const qr of [
      { type: 0, data: { image: 'data:image/png;base64,iVBORw0KGgo=', code: 'c1' } },
      { type: 0, data: { image: 'AAAA' } },
      { type: 0, data: { image: '', code: 'zalo-code-1' } },
      { type: 0, data: { url: 'https://qr/1' } },
      { type: 2, data: { display_name: 'x' } },
      { type: 1, data: null },
      { type: 3, data: { code: 'x' } },
      { qr_done: true },
    ]) b.control(qr.type === undefined ? qr : { qr });
    await b.waitFor('login');
    assert.deepEqual(b.events.slice(0, 8).map((e) => e), [
      { t: 'need_login' },
      { t: 'qr', image: 'iVBORw0KGgo=' },
      { t: 'qr', image: 'AAAA' },
      { t: 'qr_url', url: 'zalo-code-1' },
      { t: 'qr_url', url: 'https://qr/1' },
      { t: 'qr_scanned' },
      { t: 'qr_expired' },
      { t: 'qr_declined' },
    ]);
    assert.equal(b.events[8].t, 'login');
    assert.deepEqual(JSON.parse(fs.readFileSync(b.file('credentials.json'), 'utf8')), { imei: 'q', cookie: 'c', language: 'vi' });
    assert.equal(fs.statSync(b.file('credentials.json')).mode & 0o777, 0o600);
  });
});

test('exit codes: 1 for a failed login, 75 for a closed connection or a broken stdout', async () => {
  await Promise.all([
    withBridge({ credentials: null }, async (b) => {
      await b.waitFor('need_login');
      b.control({ qr_done: { throw: { message: 'QR hết hạn' } } });
      assert.equal((await b.exited).code, 1);
      assert.deepEqual(b.events.at(-1), { t: 'err', msg: 'QR hết hạn' });
    }),
    withBridge({ scenario: { ownId: OWN, context: null } }, async (b) => {
      await b.ready();
      assert.equal(fs.readFileSync(b.file('credentials.json'), 'utf8'), JSON.stringify(SAVED_SESSION),
        'no session data, nothing saved');
      b.control({ emit: 'closed', args: [3000, 'trùng kết nối'] });
      assert.equal((await b.exited).code, 75);
      assert.deepEqual(b.events.at(-1), { t: 'closed', msg: 'WebSocket không thể khôi phục (3000): trùng kết nối' });
    }),
    withBridge({ scenario: { ownId: OWN } }, async (b) => {
      await b.ready();
      b.child.stdout.destroy();
      b.send({ t: 'typing', id: '1', thread_id: 't' });
      assert.equal((await b.exited).code, 75);
      assert.match(b.stderr, /^\[tellvane-reader\] stdout closed: .+\n$/);
    }),
  ]);
});
