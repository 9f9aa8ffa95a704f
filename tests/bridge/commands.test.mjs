// The bridge's commands: checks in order, the library calls they make and
// their replies, tag positions, deletes and sends with a hand-off ZIP.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import test from 'node:test';
import { sleep, withBridge } from './harness.mjs';

const OWN = '100';
const base = { ownId: OWN, profiles: { [OWN]: { displayName: 'Bot' } } };
const WORK_CALLS = ['getPendingGroupMembers', 'reviewPendingMemberRequest', 'sendTypingEvent', 'undo', 'addReaction',
  'deleteMessage', 'sendMessage'];

test('tags are placed in UTF-16 units, longest names first, each span taken once', async () => {
  await withBridge({ scenario: base }, async (b) => {
    await b.ready();
    const cases = [
      {
        text: '@An Nhiên @An @Trường ơi',
        mentions: [{ uid: 'a', name: 'An' }, { uid: 'n', name: 'An Nhiên' }, { uid: 't', name: 'Trường' }],
        want: [{ uid: 'n', pos: 0, len: 9 }, { uid: 'a', pos: 10, len: 3 }, { uid: 't', pos: 14, len: 7 }],
      },
      {
        text: '@Châu hỏi @Châu',
        mentions: [{ uid: 'c1', name: 'Châu' }, { uid: 'c2', name: 'Châu' }],
        want: [{ uid: 'c1', pos: 0, len: 5 }, { uid: 'c2', pos: 10, len: 5 }],
      },
      { text: 'chào @Lan', mentions: [{ uid: 'm', name: 'Minh' }, { uid: 'l', name: 'Lan' }], want: [{ uid: 'l', pos: 5, len: 4 }] },
      { text: '😀 @Bé', mentions: [{ uid: 'b', name: 'Bé' }], want: [{ uid: 'b', pos: 3, len: 3 }] },
      { text: '@A @B', mentions: [{ uid: '', name: 'A' }, { uid: 'b', name: '' }, null], want: [] },
      { text: '@A', mentions: 'A', want: [] },
    ];
    for (const c of cases) {
      const r = await b.ask('send', { thread_id: 'g1', group: true, message: c.text, mentions: c.mentions });
      assert.equal(r.t, 'sent', c.text);
      const [content, thread, type] = b.calls('sendMessage').at(-1).args;
      assert.equal(content.msg, c.text);
      assert.deepEqual(content.mentions, c.want.length ? c.want : undefined, c.text);
      assert.equal(thread, 'g1');
      assert.equal(type, 1);
    }
  });
});

test('each command checks its keys in order and calls Zalo only when they hold', async () => {
  await withBridge({ scenario: base }, async (b) => {
    await b.ready();
    const ids = { msg_id: '1', cli_msg_id: '2', thread_id: 'g' };
    const cases = [
      ['pending_members', {}, 'thiếu group_id'],
      ['review_pending_members', {}, 'thiếu group_id'],
      ['review_pending_members', { group_id: 'g' }, 'thiếu member'],
      ['review_pending_members', { group_id: 'g', members: [' ', '', null] }, 'thiếu member'],
      ['review_pending_members', { group_id: 'g', members: ['7'] }, 'thiếu quyết định approve'],
      ['review_pending_members', { group_id: 'g', members: ['7'], approve: 'false' }, 'thiếu quyết định approve'],
      ['typing', { group: true }, 'thiếu hội thoại'],
      ['members', {}, 'thiếu group_id'],
      ['members', { group_id: 'nope' }, 'Zalo không trả về nhóm nope'],
      ['userinfo', {}, 'thiếu uid'],
      ['userinfo', { uid: '404' }, 'Zalo không trả về hồ sơ 404'],
      ['undo', { msg_id: '1', cli_msg_id: '2' }, 'thiếu danh tính tin cần thu hồi'],
      ['react', { msg_id: '1', thread_id: 'g', icon: 'like' }, 'thiếu danh tính tin cần thả cảm xúc'],
      ['react', { ...ids, icon: 'like' }, 'chỉ thả được heart hoặc haha'],
      ['react', { ...ids, icon: 'Wow' }, 'chỉ thả được heart hoặc haha'],
      ['delete', { ...ids, group: false }, 'thiếu danh tính tin cần xoá', 'invalid'],
      ['delete', { ...ids, uid_from: OWN, group: false }, 'chỉ xoá được tin của người khác trong nhóm', 'invalid'],
      ['delete', { ...ids, uid_from: OWN, group: true }, 'đây là tin của chính tài khoản này; dùng thu hồi, không dùng xoá', 'invalid'],
      ['send', { thread_id: 't', handoff_bundle: { filename: 'x' } }, 'thiếu hội thoại hoặc nội dung tin nhắn'],
      ['send', { message: 'x' }, 'thiếu hội thoại hoặc nội dung tin nhắn'],
    ];
    for (const [t, fields, msg, code] of cases) {
      const r = await b.ask(t, fields);
      const want = { t: `${t}_error`, id: r.id, msg };
      if (code) want.code = code;
      assert.deepEqual(r, want, `${t} ${JSON.stringify(fields)}`);
    }
    for (const name of WORK_CALLS) assert.deepEqual(b.calls(name), [], name);
  });
});

test('commands do their work and answer with their own reply kind', async () => {
  const scenario = {
    ...base,
    profiles: { ...base.profiles, 42: { displayName: 'Lan', globalId: 'G42', username: 'lan.z', phoneNumber: '0900' } },
    friends: [
      { userId: '1', displayName: 'Một', zaloName: 'mot', avatar: 'a1' },
      { uid: '2', dName: 'Hai', avatar_25: 'a2' },
      { displayName: 'no id' },
    ],
    pending: { g: [{ uid: '9', dpn: 'Chín', avatar: 'a9', phone: '1' }] },
  };
  await withBridge({ scenario }, async (b) => {
    await b.ready();
    const ids = { msg_id: '11', cli_msg_id: '22', thread_id: 'g' };
    const cases = [
      ['friends', {}, { friends: [{ uid: '1', display_name: 'Một', zalo_name: 'mot', avatar: 'a1' },
        { uid: '2', display_name: 'Hai', zalo_name: '', avatar: 'a2' }] }, 'getAllFriends', []],
      ['pending_members', { group_id: 'g' }, { members: [{ uid: '9', name: 'Chín', avatar: 'a9' }] },
        'getPendingGroupMembers', ['g']],
      ['review_pending_members', { group_id: 'g', members: [' 7 ', 8], approve: false }, { results: { 7: 0, 8: 0 } },
        'reviewPendingMemberRequest', [{ members: ['7', '8'], isApprove: false }, 'g']],
      ['typing', { thread_id: 'g', group: true }, {}, 'sendTypingEvent', ['g', 1]],
      ['typing', { thread_id: 'u' }, {}, 'sendTypingEvent', ['u', 0]],
      ['userinfo', { uid: '42' }, { uid: '42', global_id: 'G42', username: 'lan.z' }, 'getUserInfo', ['42']],
      ['undo', { ...ids, group: true }, {}, 'undo', [{ msgId: '11', cliMsgId: '22' }, 'g', 1]],
      ['react', { ...ids, group: true, icon: 'HEART' }, {}, 'addReaction',
        ['/-heart', { data: { msgId: '11', cliMsgId: '22' }, threadId: 'g', type: 1 }]],
      ['react', { ...ids, icon: 'haha' }, {}, 'addReaction', [':>', { data: { msgId: '11', cliMsgId: '22' }, threadId: 'g', type: 0 }]],
      ['react', ids, {}, 'addReaction', ['/-heart', { data: { msgId: '11', cliMsgId: '22' }, threadId: 'g', type: 0 }]],
      ['delete', { ...ids, uid_from: '5', group: true }, {}, 'deleteMessage',
        [{ data: { msgId: '11', cliMsgId: '22', uidFrom: '5' }, threadId: 'g', type: 1 }, false]],
    ];
    const kinds = { typing: 'typing_sent', undo: 'undone', react: 'reacted', delete: 'deleted' };
    for (const [t, fields, reply, call, args] of cases) {
      const r = await b.ask(t, fields);
      assert.deepEqual(r, { t: kinds[t] || t, id: r.id, ...reply }, t);
      assert.deepEqual(b.calls(call).at(-1).args, args, t);
    }

    b.setScenario({ ...scenario, calls: { undo: { result: { status: 3 } } } });
    assert.equal((await b.ask('undo', ids)).msg, 'Zalo từ chối (status 3)');
    b.setScenario({ ...scenario, calls: { getAllFriends: { throw: { message: 'mạng hỏng' } } } });
    assert.deepEqual(await b.ask('friends'), { t: 'friends_error', id: String(b.nextId - 1), msg: 'mạng hỏng' });
  });
});

test('groups and members read Zalo in runs of 50 and fall back to memVerList', async () => {
  const groups = {};
  for (let i = 0; i < 60; i++) groups[`g${i}`] = { name: `Nhóm ${i}`, totalMember: i, avt: `s${i}`, ...(i === 0 ? { fullAvt: 'f0' } : {}) };
  groups.m = {
    name: 'M',
    memberIds: [],
    memVerList: ['1_0', '2_5', '3_1', '4_2'],
    currentMems: [{ id: '1', dName: 'Một', zaloName: 'mot', avatar_25: 'a1' }, { id: '2', dName: '' }],
  };
  const scenario = { ...base, groups, members: { 2: { displayName: 'Hai', zaloName: 'hai', avatar: 'a2' } } };
  await withBridge({ scenario }, async (b) => {
    await b.ready();
    const before = b.calls('getGroupInfo').length;
    const r = await b.ask('groups');
    assert.equal(r.groups.length, 61);
    assert.deepEqual(r.groups[0], { id: 'g0', name: 'Nhóm 0', total: 0, avatar: 'f0' });
    assert.deepEqual(r.groups[5], { id: 'g5', name: 'Nhóm 5', total: 5, avatar: 's5' });
    assert.deepEqual(b.calls('getGroupInfo').slice(before).map((c) => c.args[0].length), [50, 11]);

    // The ids come from memVerList; names from currentMems, the rest (and
    // the empty one) from getGroupMembersInfo; a failing run is skipped.
    const m = await b.ask('members', { group_id: 'm' });
    assert.deepEqual(m.members, [
      { id: '1', d_name: 'Một', zalo_name: 'mot', avatar: 'a1' },
      { id: '2', d_name: 'Hai', zalo_name: 'hai', avatar: 'a2' },
      { id: '3', d_name: '', zalo_name: '', avatar: '' },
      { id: '4', d_name: '', zalo_name: '', avatar: '' },
    ]);
    assert.deepEqual(b.calls('getGroupMembersInfo').at(-1).args, [['2', '3', '4']]);

    b.setScenario({ ...scenario, calls: { getGroupMembersInfo: { throw: { message: 'x' } } } });
    const partial = await b.ask('members', { group_id: 'm' });
    assert.equal(partial.t, 'members');
    assert.equal(partial.members[1].d_name, '');
  });
});

test('commands run concurrently, replies carry their id, malformed lines get none', async () => {
  await withBridge({ scenario: { ...base, calls: { sendMessage: { delay_ms: 400 } } } }, async (b) => {
    await b.ready();
    b.send('not json');
    b.send({ t: 'friends' });
    b.send({ t: 'friends', id: 0 });
    b.send({ t: 'toString', id: '50' });
    b.send({ t: 'dance', id: '51' });
    b.send({ t: 'send', id: 7, thread_id: 't', message: 'chậm' });
    b.send({ t: 'typing', id: '8', thread_id: 't' });
    const slow = await b.waitFor((e) => e.id === '7');
    const fast = b.events.find((e) => e.id === '8');
    assert.ok(fast && b.events.indexOf(fast) < b.events.indexOf(slow), 'the quick command answers first');
    await sleep(100);
    const replies = b.events.filter((e) => e.id !== undefined);
    assert.deepEqual(replies.map((e) => [e.t, e.id]), [['typing_sent', '8'], ['sent', '7']]);
    assert.deepEqual(b.calls('getAllFriends').length, 1, 'only the contact sync asked for friends');
  });
});

test('delete reports Zalo refusals by code, with a 5 s limit on the diagnosis', async () => {
  const cmd = { msg_id: '1', cli_msg_id: '2', uid_from: '5', thread_id: 'g', group: true };
  const refused = { throw: { message: 'Không có quyền', code: 114 } };
  const cases = [
    ['network failure', { deleteMessage: { throw: { message: 'socket hang up' } } }, {}, 'unconfirmed', 'socket hang up'],
    ['system error code', { deleteMessage: { throw: { message: 'read ECONNRESET', code: 'ECONNRESET' } } }, {},
      'unconfirmed', 'read ECONNRESET'],
    ['not an admin', { deleteMessage: refused }, { g: { creatorId: '1', adminIds: ['2'] } }, 'not_admin',
      'Không có quyền (mã 114)'],
    ['a deputy refused', { deleteMessage: refused }, { g: { creatorId: '1', adminIds: ['2', OWN] } }, 'rejected',
      'Không có quyền (mã 114)'],
    ['the creator refused', { deleteMessage: refused }, { g: { creatorId: OWN, adminIds: [] } }, 'rejected',
      'Không có quyền (mã 114)'],
    ['no admin list', { deleteMessage: refused }, { g: { creatorId: '1' } }, 'rejected', 'Không có quyền (mã 114)'],
    ['failing diagnosis', { deleteMessage: refused, getGroupInfo: { throw: { message: 'x' } } }, {}, 'rejected',
      'Không có quyền (mã 114)'],
    ['late diagnosis', { deleteMessage: refused, getGroupInfo: { delay_ms: 7000 } },
      { g: { creatorId: '1', adminIds: ['2'] } }, 'rejected', 'Không có quyền (mã 114)'],
    ['status not 0', { deleteMessage: { result: { status: 1 } } }, {}, 'unconfirmed', 'status 1'],
    ['no status', { deleteMessage: { result: {} } }, {}, 'unconfirmed', 'status undefined'],
  ];
  // Each case its own bridge, all at once: the late diagnosis takes 5 s.
  await Promise.all(cases.map(([name, calls, groups, code, msg]) =>
    withBridge({ scenario: { ...base, groups, calls } }, async (b) => {
      // The contact sync asks for a list of ids, the diagnosis for one id.
      await b.ready({ contacts: false });
      const t0 = Date.now();
      const r = await b.ask('delete', cmd, 15000);
      const took = Date.now() - t0;
      assert.deepEqual(r, { t: 'delete_error', id: r.id, code, msg }, name);
      if (name === 'late diagnosis') assert.ok(took >= 4900 && took < 6900, `diagnosis waited ${took} ms`);
      const diagnosed = b.calls('getGroupInfo').filter((c) => c.args[0] === 'g').length;
      assert.equal(diagnosed, code === 'unconfirmed' ? 0 : 1, `${name}: diagnosis only after a refusal`);
    })));
});

function bundleOf(bytes, over = {}) {
  return {
    filename: 'TellVane-H-3fa9-v2.zip',
    data: bytes.toString('base64'),
    sha256: crypto.createHash('sha256').update(bytes).digest('hex'),
    ...over,
  };
}

test('send checks a hand-off bundle and confirms its message and ZIP ids', async () => {
  const zip = crypto.randomBytes(3000);
  await withBridge({ scenario: base }, async (b) => {
    await b.ready();
    const send = (over, fields = {}) => b.ask('send', { thread_id: 'g', group: true, message: 'Kết quả', ...fields,
      ...(over === null ? {} : { handoff_bundle: bundleOf(zip, over) }) }, 20000);

    const ok = await send({});
    assert.equal(ok.t, 'sent');
    assert.equal(ok.bundle_sha256, bundleOf(zip).sha256);
    assert.equal(ok.attachment_msg_ids.length, 1);
    const [content] = b.calls('sendMessage').at(-1).args;
    assert.deepEqual(content.attachments, [{ data: { buffer: zip.length, sha256: ok.bundle_sha256 },
      filename: 'TellVane-H-3fa9-v2.zip', metadata: { totalSize: zip.length } }]);

    const sendsBefore = b.calls('sendMessage').length;
    for (const [over, msg] of [
      [{ filename: 'TellVane-H-3FA9-v2.zip' }, 'gói kết quả không hợp lệ'],
      [{ filename: 'TellVane-H-3fa9-v2.zip.exe' }, 'gói kết quả không hợp lệ'],
      [{ filename: 'TellVane-H--v2.zip' }, 'gói kết quả không hợp lệ'],
      [{ data: 7 }, 'gói kết quả không hợp lệ'],
      [{ data: 'A'.repeat(25165825) }, 'gói kết quả không hợp lệ'],
      [{ sha256: '0'.repeat(64) }, 'gói kết quả không khớp SHA-256'],
      [{ sha256: bundleOf(zip).sha256.toUpperCase() }, 'gói kết quả không khớp SHA-256'],
    ]) {
      assert.equal((await send(over)).msg, msg, JSON.stringify(over).slice(0, 80));
    }
    assert.equal(b.calls('sendMessage').length, sendsBefore, 'refused bundles never reach Zalo');

    b.setScenario({ ...base, calls: { sendMessage: { result: { message: null, attachment: [] } } } });
    assert.deepEqual(await send(null), { t: 'send_error', id: String(b.nextId - 1), msg: 'không trả msgId cho tin vừa gửi' });

    const partial = 'tin có thể đã gửi nhưng chưa xác minh được ZIP; đối soát trước, không tự gửi lại';
    for (const [attachment, ids] of [[[], []], [[{ msgId: '' }], []], [[{ msgId: 5 }, { msgId: 6 }], ['5', '6']]]) {
      b.setScenario({ ...base, calls: { sendMessage: { result: { message: { msgId: 77 }, attachment } } } });
      const r = await send({});
      assert.deepEqual(r, { t: 'send_error', id: r.id, partial_sent: true, msg_id: '77', attachment_msg_ids: ids, msg: partial });
    }

    b.setScenario({ ...base, calls: { sendMessage: { throw: { message: 'Zalo bận' } } } });
    assert.equal((await send(null)).msg, 'Zalo bận');
  });
});
