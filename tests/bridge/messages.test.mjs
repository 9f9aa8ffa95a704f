// What the listener hears becomes lines: live messages, the account's own
// messages, history and the connection's events.
import assert from 'node:assert/strict';
import test from 'node:test';
import { MEDIA_CONTENT, MESSAGE_TYPES, TEXT_TYPE } from '../fakezca/messages.js';
import { eventually, withBridge } from './harness.mjs';

const OWN = '100';

const empty = { msg_id: '', cli_msg_id: '', from_uid: '', to_uid: '', is_group: false, thread_id: '', d_name: '',
  group_name: '', text: '', media_url: '', media_kind: '', media_title: '' };

test('live messages map content objects, thread ids and senders', async () => {
  await withBridge({ scenario: { ownId: OWN } }, async (b) => {
    await b.ready();
    const cases = [
      ['plain private text',
        { type: 0, threadId: '5', data: { msgId: 'm1', cliMsgId: 'c1', uidFrom: '5', idTo: OWN, dName: 'Lan', content: 'chào', msgType: 'webchat' } },
        { msg_id: 'm1', cli_msg_id: 'c1', from_uid: '5', to_uid: OWN, thread_id: '5', d_name: 'Lan', text: 'chào' }],
      ['photo in a group',
        { type: 1, threadId: 'g1', data: { msgId: 'm2', uidFrom: '6', dName: 'An', msgType: 'chat.photo',
          content: { title: '', description: 'ảnh đẹp', hd: '', normalUrl: 'https://n', thumb: 'https://t', fileName: 'a.jpg' } } },
        { msg_id: 'm2', from_uid: '6', is_group: true, thread_id: 'g1', d_name: 'An', text: 'ảnh đẹp',
          media_url: 'https://n', media_kind: 'chat.photo', media_title: 'a.jpg' }],
      ['link card with href and title',
        { type: 1, data: { cliMsgId: 'c3', uidFrom: '6', idTo: 'g9', msgType: 'chat.recommended',
          content: { href: 'https://h', title: 'Tiêu đề', caption: 'x' } } },
        { msg_id: 'c3', cli_msg_id: 'c3', from_uid: '6', to_uid: 'g9', is_group: true, thread_id: 'g9', text: 'Tiêu đề',
          media_url: 'https://h', media_kind: 'chat.recommended', media_title: 'Tiêu đề' }],
      ['numbers as text', { type: 1, data: { msgId: 7, uidFrom: 6, idTo: 'g8', content: 12 } },
        { msg_id: '7', from_uid: '6', to_uid: 'g8', is_group: true, thread_id: 'g8', text: '12' }],
      ['private thread from sender', { type: 0, data: { msgId: 'm9', uidFrom: '8', idTo: OWN } },
        { msg_id: 'm9', from_uid: '8', to_uid: OWN, thread_id: '8' }],
    ];
    for (const [, message] of cases) b.control({ emit: 'message', args: [message] });
    // The library's own-message flag is not trusted; the sender id decides.
    b.control({ emit: 'message', args: [{ type: 0, isSelf: true, threadId: '5', data: { msgId: 'x', uidFrom: '5', content: 'not mine' } }] });
    b.control({ emit: 'message', args: [{ type: 1, isSelf: false, threadId: 'g1', data: { msgId: 's1', cliMsgId: 'sc1', uidFrom: 100, content: 'của bot' } }] });
    b.control({ emit: 'message', args: [null] });
    await b.waitFor('err');
    const msgs = b.events.filter((e) => e.t === 'msg');
    cases.forEach(([name, , want], i) => assert.deepEqual(msgs[i], { t: 'msg', ...empty, ...want }, name));
    assert.equal(msgs[cases.length].text, 'not mine');
    assert.deepEqual(b.events.find((e) => e.t === 'self'), { t: 'self', thread_id: 'g1', msg_id: 's1', cli_msg_id: 'sc1', text: 'của bot' });
    assert.deepEqual(b.events.at(-1), { t: 'err', msg: "listener: Cannot read properties of null (reading 'data')" });
  });
});

// The library's group messages carry no group name: it comes from the group
// information Zalo gave this run, the contact sync's and the commands'.
test('a group message is named from the group information the bridge holds', async () => {
  const groups = { g1: { groupId: 'g1', name: 'Nhóm A', memberIds: [] } };
  await withBridge({ scenario: { ownId: OWN, groups } }, async (b) => {
    await b.ready();
    const group = (msgId, threadId) => ({ type: 1, threadId, data: { msgId, uidFrom: '6', idTo: threadId, content: 'chào' } });
    b.control({ emit: 'message', args: [group('n1', 'g1')] });
    b.control({ emit: 'message', args: [group('n2', 'g3')] });
    b.control({ emit: 'message', args: [{ type: 0, threadId: 'g1', data: { msgId: 'n3', uidFrom: 'g1', content: 'riêng' } }] });
    await b.waitFor((e) => e.t === 'msg' && e.msg_id === 'n3');
    // A group Zalo lists later is named once a command has read it.
    b.setScenario({ ownId: OWN, groups: { ...groups, g3: { groupId: 'g3', name: 'Nhóm mới', memberIds: [] } } });
    assert.equal((await b.ask('groups')).t, 'groups');
    b.control({ emit: 'message', args: [group('n4', 'g3')] });
    b.control({ emit: 'old_messages', args: [[group('n5', 'g1')], 1] });
    await b.waitFor((e) => e.t === 'history' && e.msg_id === 'n5');
    const named = (id) => b.events.find((e) => (e.t === 'msg' || e.t === 'history') && e.msg_id === id).group_name;
    assert.deepEqual(['n1', 'n2', 'n3', 'n4', 'n5'].map(named), ['Nhóm A', '', '', 'Nhóm mới', 'Nhóm A']);
  });
});

test('a group no listing named is asked for once, and named from then on', async () => {
  // The contact sync lists no group: this one was joined during the run.
  const groups = { g7: { groupId: 'g7', name: 'Nhóm mới vào', memberIds: [] } };
  const scenario = { ownId: OWN, groups, calls: { getAllGroups: { result: { version: '1', gridVerMap: {} } } } };
  await withBridge({ scenario }, async (b) => {
    await b.ready();
    const group = (msgId) => ({ type: 1, threadId: 'g7', data: { msgId, uidFrom: '6', idTo: 'g7', content: 'chào' } });
    b.control({ emit: 'message', args: [group('k1')] });
    b.control({ emit: 'message', args: [group('k2')] });
    await b.waitFor((e) => e.t === 'group_name');
    b.control({ emit: 'message', args: [group('k3')] });
    await b.waitFor((e) => e.t === 'msg' && e.msg_id === 'k3');
    assert.deepEqual(b.events.find((e) => e.t === 'group_name'), { t: 'group_name', group_id: 'g7', name: 'Nhóm mới vào' });
    const named = (id) => b.events.find((e) => e.t === 'msg' && e.msg_id === id).group_name;
    assert.equal(named('k3'), 'Nhóm mới vào');
    assert.deepEqual(b.calls('getGroupInfo').filter((c) => c.args[0] === 'g7').length, 1);
  });
});

test('only a message with an attachment has a media kind, whatever the type Zalo names', async () => {
  await withBridge({ scenario: { ownId: OWN } }, async (b) => {
    await b.ready();
    // Every type of the library's table in its own shape (the stand-in fills
    // the text type and each media type's content), then the type on content
    // it does not fit.
    const cases = [
      ...MESSAGE_TYPES.map((type) => [type, type === TEXT_TYPE ? { content: 'tin một' } : { msgType: type },
        type === TEXT_TYPE ? '' : type]),
      ['text, type left to the stand-in', { content: 'tin hai' }, ''],
      ['a media type on string content', { msgType: 'chat.photo', content: 'chỉ chữ' }, ''],
      ['the text type on an object', { msgType: TEXT_TYPE, content: { href: 'https://h' } }, ''],
      ['a type the table does not name, on an object', { msgType: 'chat.todo', content: { title: 'việc' } }, 'chat.todo'],
    ];
    cases.forEach(([, data], i) => b.control({ emit: 'message',
      args: [{ type: 0, threadId: '5', data: { msgId: 'k' + i, uidFrom: '5', idTo: OWN, ...data } }] }));
    await b.waitFor((e) => e.t === 'msg' && e.msg_id === 'k' + (cases.length - 1));
    const msgs = b.events.filter((e) => e.t === 'msg');
    cases.forEach(([name, , kind], i) => assert.equal(msgs[i].media_kind, kind, name));
    assert.equal(msgs[MESSAGE_TYPES.indexOf('chat.photo')].media_url, MEDIA_CONTENT['chat.photo'].href);
    assert.equal(msgs[MESSAGE_TYPES.indexOf('share.file')].media_title, 'bao-gia.pdf');
    assert.equal(msgs[0].text, 'tin một');
  });
});

// The daemon reads lines as strict UTF-8 JSON, which has no form for half a
// surrogate pair: such a half must not reach the line as an escape.
test('a text with a lone surrogate goes out well-formed, the half replaced by U+FFFD', async () => {
  await withBridge({ scenario: { ownId: OWN } }, async (b) => {
    await b.ready();
    const cases = [
      ['high half alone', 'a\ud800b', 'a\ufffdb'],
      ['low half alone at the end', 'xin chào\udc00', 'xin chào\ufffd'],
      ['halves in the wrong order', '\ude00\ud83d', '\ufffd\ufffd'],
      ['a whole pair stays', 'cười 😀', 'cười 😀'],
    ];
    cases.forEach(([, content], i) => b.control({ emit: 'message',
      args: [{ type: 0, threadId: '5', data: { msgId: 'u' + i, uidFrom: '5', idTo: OWN, dName: 'Lan\ud800', content } }] }));
    const last = 'u' + (cases.length - 1);
    await b.waitFor((e) => e.t === 'msg' && e.msg_id === last);
    cases.forEach(([name, , want], i) => {
      const at = b.events.findIndex((e) => e.t === 'msg' && e.msg_id === 'u' + i);
      assert.equal(b.events[at].text, want, name);
      assert.equal(b.events[at].d_name, 'Lan\ufffd', name);
      assert.doesNotMatch(b.lines[at], /\\u[dD][89a-fA-F]/, name);
    });
  });
});

test('history comes once after the first connection, never as live messages', async () => {
  const history = {
    0: [
      { type: 0, isSelf: false, data: { msgId: 'h1', uidFrom: '5', idTo: OWN, content: 'hỏi', ts: 1700000000000 } },
      { type: 0, isSelf: true, data: { msgId: 'h2', uidFrom: OWN, idTo: '5', content: 'đáp', ts: '1700000001000' } },
      { type: 0, data: { msgId: 'h3', uidFrom: OWN, idTo: '6', content: 'tôi viết' } },
    ],
    1: [{ type: 1, data: { msgId: 'h4', uidFrom: '5', idTo: 'g1', content: { title: 'T', oriUrl: 'https://o' } } }],
  };
  await withBridge({ scenario: { ownId: OWN, history } }, async (b) => {
    await b.ready();
    await b.waitFor((e) => e.t === 'history' && e.msg_id === 'h4');
    b.control({ emit: 'connected' });
    b.control({ emit: 'old_messages', args: [[{ type: 0, data: { msgId: 'h5', uidFrom: '9' } }], 2] });
    b.control({ emit: 'old_messages', args: [[{ type: 0, data: { msgId: 'h6', uidFrom: '9' } }, null, { type: 0, data: { msgId: 'h7' } }], 0] });
    b.control({ emit: 'disconnected', args: [1006, 'mất mạng'] });
    b.control({ emit: 'error', args: [{ message: 'ồn' }] });
    await b.waitFor('err');
    const hist = b.events.filter((e) => e.t === 'history');
    assert.deepEqual(hist.map((e) => [e.msg_id, e.thread_id, e.is_self, e.created_at]), [
      ['h1', '5', false, '1700000000000'], ['h2', '5', true, '1700000001000'], ['h3', '6', true, ''],
      ['h4', 'g1', false, ''], ['h6', '9', false, ''],
    ]);
    assert.deepEqual(Object.keys(hist[3]), ['t', ...Object.keys(empty), 'created_at', 'is_self']);
    assert.equal(hist[3].media_url, 'https://o');
    // Text in history is handed on as "webchat", as live text is: no kind.
    assert.deepEqual(hist.map((e) => e.media_kind), ['', '', '', '', '']);
    assert.equal(b.kinds().filter((k) => k === 'listening').length, 1);
    assert.deepEqual(b.calls('listener.requestOldMessages').map((c) => c.args[0]), [0, 1]);
    assert.deepEqual(b.events.filter((e) => e.t === 'history_error'), [
      { t: 'history_error', msg: "old_messages: Cannot read properties of null (reading 'data')" }]);
    assert.ok(!b.kinds().includes('msg'));
    assert.ok(b.events.some((e) => e.t === 'disconnected' && e.msg === 'WebSocket đóng (1006): mất mạng'));
    assert.deepEqual(b.events.at(-1), { t: 'err', msg: 'WebSocket: ồn' });
    assert.equal(b.child.exitCode, null, 'the process stays up for the library to retry');
  });
});

test('a failing history request is reported and the bridge keeps listening', async () => {
  await withBridge({ scenario: { ownId: OWN, calls: { requestOldMessages: [{ throw: { message: 'chưa sẵn' } }, {}] } } }, async (b) => {
    await b.ready();
    await b.waitFor('history_error');
    assert.deepEqual(b.events.find((e) => e.t === 'history_error'), { t: 'history_error', msg: 'request old messages: chưa sẵn' });
    // The retry is asked for after the error line is out: wait for its call.
    const asked = () => b.calls('listener.requestOldMessages').map((c) => c.args[0]);
    await eventually(() => asked().length >= 2, 10000, 'the second history request');
    assert.deepEqual(asked(), [0, 1]);
    b.control({ emit: 'message', args: [{ type: 0, data: { msgId: 'after', uidFrom: '5' } }] });
    await b.waitFor('msg');
  });
});
