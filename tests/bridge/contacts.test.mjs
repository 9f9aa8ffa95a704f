// The contact snapshot after login: friends, groups in runs of 50, the
// missing members looked up, only public fields, all or nothing.
import assert from 'node:assert/strict';
import test from 'node:test';
import { withBridge } from './harness.mjs';

const OWN = '100';

function scenario() {
  const groups = {};
  // 55 groups: two runs of group info.
  for (let i = 0; i < 55; i++) groups[`g${i}`] = { name: `N${i}`, memberIds: [], memVerList: [] };
  groups.g0 = {
    name: 'Lớp A', fullAvt: 'full', avt: 'small', totalMember: 9, type: 2,
    currentMems: [{ id: '1', dName: 'Một (nhóm)', avatar: '' }, { id: '2', dName: 'Hai', avatar: 'av-same' }],
    memberIds: ['2', ' 3 ', '4', '5', ''],
  };
  groups.g1 = { name: 'B', avt: 'b', memVerList: ['6_1', '7_0', '1_3'] };
  const members = {};
  for (let i = 0; i < 60; i++) members[`x${i}`] = { displayName: `X${i}`, avatar: `ax${i}` };
  groups.g2 = { name: 'Lớn', memberIds: Object.keys(members) };
  return {
    ownId: OWN,
    friends: [
      { userId: '1', displayName: 'Một', zaloName: 'mot', avatar: 'av1', phoneNumber: '0900', dob: 1, username: 'u1', status: 's' },
      { uid: '3', dName: 'Ba', avatar_25: 'av-same' },
      { displayName: 'không id' },
    ],
    groups,
    members: {
      ...members,
      3: { displayName: '', zaloName: 'ba.z', avatar: 'av3', phoneNumber: '1' },
      4: { userId: 'ignored', displayName: 'Bốn', avatar: 'av-same' },
      5: { dName: 'Năm', avatar_25: 'av5' },
      6: { displayName: 'Sáu', avatar: 'av6' },
    },
  };
}

test('the contact snapshot merges friends, group members and looked-up profiles', async () => {
  await withBridge({ scenario: scenario() }, async (b) => {
    await b.ready();
    const snap = b.events.find((e) => e.t === 'contacts');
    const users = Object.fromEntries(snap.users.map((u) => [u.uid, u]));
    assert.deepEqual(snap.users.slice(0, 3).map((u) => u.uid), ['1', '3', '2']);
    // A thin group entry keeps the friend's fuller fields.
    assert.deepEqual(users['1'], { uid: '1', display_name: 'Một (nhóm)', zalo_name: 'mot', avatar: 'av1' });
    assert.deepEqual(users['3'], { uid: '3', display_name: 'Ba', zalo_name: '', avatar: 'av-same' }, 'complete: not looked up');
    assert.deepEqual(users['4'], { uid: '4', display_name: 'Bốn', zalo_name: '', avatar: 'av-same' });
    assert.deepEqual(users['5'], { uid: '5', display_name: 'Năm', zalo_name: '', avatar: 'av5' });
    assert.deepEqual(users['7'], undefined, 'a member Zalo gave no profile for is left out');
    for (const u of snap.users) assert.deepEqual(Object.keys(u), ['uid', 'display_name', 'zalo_name', 'avatar']);

    const groups = Object.fromEntries(snap.groups.map((g) => [g.group_id, g]));
    assert.equal(snap.groups.length, 55);
    assert.deepEqual(groups.g0, { group_id: 'g0', name: 'Lớp A', avatar: 'full', member_count: 9, group_type: 2,
      member_avatars: ['av1', 'av-same', 'av5'] });
    assert.deepEqual(groups.g1, { group_id: 'g1', name: 'B', avatar: 'b', member_count: 0, group_type: 0,
      member_avatars: ['av6', 'av1'] });
    assert.equal('member_avatars' in groups.g5, false);

    assert.deepEqual(b.calls('getGroupInfo').map((c) => c.args[0].length), [50, 5]);
    const asked = b.calls('getGroupMembersInfo').map((c) => c.args[0]);
    assert.deepEqual(asked.map((r) => r.length), [50, 14]);
    assert.deepEqual(asked[0].slice(0, 6), ['4', '5', '6', '7', 'x0', 'x1'],
      'members lacking a name or an avatar, in first-seen order');
  });
});

test('a failing step sends contacts_error and no partial snapshot', async () => {
  const cases = [
    ['friends', { getAllFriends: { throw: { message: 'bạn bè hỏng' } } }, 'bạn bè hỏng'],
    ['groups', { getAllGroups: { throw: { message: 'nhóm hỏng' } } }, 'nhóm hỏng'],
    ['second run of group info', { getGroupInfo: [{}, { throw: { message: 'lượt 2 hỏng' } }] }, 'lượt 2 hỏng'],
    ['profiles', { getGroupMembersInfo: [{}, { throw: { message: 'hồ sơ hỏng' } }] }, 'hồ sơ hỏng'],
  ];
  await Promise.all(cases.map(([name, calls, msg]) => withBridge({ scenario: { ...scenario(), calls } }, async (b) => {
    await b.ready();
    assert.deepEqual(b.events.filter((e) => e.t.startsWith('contacts')), [{ t: 'contacts_error', msg }], name);
    await b.waitFor('listening');
    b.control({ emit: 'message', args: [{ type: 0, data: { msgId: 'm', uidFrom: '5' } }] });
    await b.waitFor('msg', 5000, `${name}: the listener keeps running`);
  })));
});
