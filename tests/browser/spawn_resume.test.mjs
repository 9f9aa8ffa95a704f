// The spawn form's pick of a conversation to reopen, in Chromium against the
// real daemon with the fake agent as Claude Code: the project folder's
// conversations newest first, named by the operator's first words (not by
// the rule the daemon typed before them) with their time, one held by
// another session said so and not offered; a pick fills the free field, a
// spawn reopens that conversation, and the list then says who holds it; the
// free field stays for any id, and other agents get no list. At 1440 and
// 390 px.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, test } from 'node:test';
import { Daemon, closeAll, eventually, launchBrowser, portalPage, sessionRow } from './harness.mjs';
import { assertFitsWidth, unexpected } from './settings_kit.mjs';

const OLD = '0a1b2c3d-0000-4000-8000-000000000001';
const RULED = '0a1b2c3d-0000-4000-8000-000000000002';
const HELD = '0a1b2c3d-0000-4000-8000-000000000003';
const HOLDER = '3101';
const WORDS = 'sửa trang giỏ hàng cho khách sỉ';

// Claude Code's line, with the folder it ran in.
const userLine = (text) => `${JSON.stringify({ type: 'user', cwd: daemon.work, message: { role: 'user', content: text } })}\n`;
const answerLine = `${JSON.stringify({ type: 'assistant', message: { role: 'assistant', content: 'ok' } })}\n`;

let daemon;
let browser;

before(async () => {
  daemon = await Daemon.start({ agents: { claude: 'claude-code' } });
  const added = await daemon.call('POST', '/projects', { name: 'demo', path: daemon.work });
  assert.equal(added.status, 201, JSON.stringify(added.body));
  const at = Date.now() / 1000;
  const write = (conv, body, secsAgo) => {
    const file = daemon.writeClaudeTranscript(daemon.work, conv, body);
    fs.utimesSync(file, at - secsAgo, at - secsAgo);
  };
  write(OLD, userLine('<command-name>/clear</command-name>') + userLine('viết báo cáo tuần') + answerLine, 3600);
  // The daemon typed its rule (in full, then a blank line) before the
  // operator's words; the newest of the three.
  write(RULED, userLine(`---\nRule 1NMVJ: Luôn trả lời bằng tiếng Việt, ngắn gọn.\n\n${WORDS}\n\n(Follow Rule K2Q7Z)`) + answerLine, 60);
  write(HELD, userLine('dọn kho ảnh sản phẩm') + answerLine, 600);
  daemon.seed([sessionRow({ id: HOLDER, project: 'demo', agent: 'claude-code', cwd: daemon.work, conv: HELD, name: 'kho ảnh' })]);
  browser = await launchBrowser();
});

after(() => closeAll(browser, daemon));

async function openForm(width) {
  const { page, problems } = await portalPage(browser, daemon, { width, height: 900 });
  await eventually(async () => (await page.locator('#spawn-project option').allInnerTexts()).includes('demo'), 15000, 'the project list');
  await eventually(async () => (await page.locator('#spawn-agent option[value="claude-code"]').count()) === 1, 15000, 'the agent list');
  await page.selectOption('#spawn-project', 'demo');
  await page.selectOption('#spawn-agent', 'claude-code');
  const more = page.locator('#spawn-form details.spawn-more');
  if (!(await more.getAttribute('open'))) await more.locator('summary').click();
  return { page, problems };
}

const options = (page) => page.locator('#spawn-resume-pick option').evaluateAll((opts) =>
  opts.map((o) => ({ value: o.value, text: o.textContent, disabled: o.disabled })));

async function listed(page, count) {
  await eventually(async () => (await options(page)).length === count + 1, 15000, `${count} conversations listed`);
  return (await options(page)).slice(1);
}

test('the project\'s conversations are offered newest first by their first words, and a pick reopens one', async () => {
  const { page, problems } = await openForm(1440);
  const convs = await listed(page, 3);
  assert.deepEqual(convs.map((c) => c.value), [RULED, HELD, OLD]);
  assert.ok(convs[0].text.startsWith(WORDS), convs[0].text);
  assert.ok(!/Rule|---/u.test(convs[0].text), `the daemon's rule is no name: ${convs[0].text}`);
  assert.ok(convs[2].text.startsWith('viết báo cáo tuần'), convs[2].text);
  // The time of each is shown beside its words.
  for (const c of convs) assert.match(c.text, /\d{1,2}:\d{2}/u, c.text);
  assert.ok(convs[1].text.includes(`thuộc cuộc chat ${HOLDER}`), convs[1].text);
  assert.equal(convs[1].disabled, true);
  assert.deepEqual(convs.map((c) => c.disabled), [false, true, false]);

  // The route the picker reads names it the same way, for every picker.
  const route = await daemon.call('GET', '/projects/demo/claude-sessions');
  assert.equal(route.status, 200);
  assert.equal(route.body.find((c) => c.id === RULED).preview, WORDS);

  // Picking fills the free field; typing another id there follows it.
  await page.selectOption('#spawn-resume-pick', RULED);
  assert.equal(await page.inputValue('#spawn-resume'), RULED);
  await page.fill('#spawn-resume', 'not-a-listed-id');
  assert.equal(await page.inputValue('#spawn-resume-pick'), '');
  await page.fill('#spawn-resume', OLD);
  assert.equal(await page.inputValue('#spawn-resume-pick'), OLD);
  await page.selectOption('#spawn-resume-pick', RULED);

  await page.fill('#spawn-name', 'mở lại giỏ hàng');
  await page.click('#spawn-form button[type=submit]');
  const row = page.locator('#session-groups .session-row', { hasText: 'mở lại giỏ hàng' });
  await row.waitFor({ timeout: 20000 });
  const sid = await row.getAttribute('data-sid');
  const stored = await daemon.session(sid);
  assert.equal(stored.agent, 'claude-code');
  assert.equal(stored.claude_session_id, RULED, 'the session reopened the picked conversation');
  assert.equal(await page.inputValue('#spawn-resume'), '', 'the field is emptied after the spawn');

  // Read again after the spawn: the picked one now belongs to the new session.
  await eventually(async () => (await options(page)).find((o) => o.value === RULED)?.text.includes(`thuộc cuộc chat ${sid}`),
    15000, 'the conversation held by the new session');
  assert.equal((await options(page)).find((o) => o.value === RULED).disabled, true);
  assert.equal(await page.inputValue('#spawn-resume-pick'), '');
  assert.deepEqual(problems, []);
  await page.context().close();
});

test('a typed id the daemon refuses keeps the form; another agent gets the free field only', async () => {
  const { page, problems } = await openForm(1440);
  await listed(page, 3);
  await page.fill('#spawn-resume', HELD);
  await page.click('#spawn-form button[type=submit]');
  const notice = page.locator('dialog.tv-modal', { hasText: 'Không tạo được phiên' });
  await notice.waitFor({ timeout: 15000 });
  assert.ok((await notice.innerText()).includes(`hội thoại này đã thuộc cuộc chat ${HOLDER}`), await notice.innerText());
  await notice.locator('button').last().click();
  assert.equal(await page.inputValue('#spawn-resume'), HELD, 'the typed id stays after the refusal');
  const sessions = (await daemon.call('GET', '/sessions')).body;
  assert.equal(sessions.filter((s) => s.claude_session_id === HELD).length, 1, 'no second session on the held conversation');

  await page.selectOption('#spawn-agent', 'opencode');
  assert.equal(await page.locator('#spawn-resume-pick').isVisible(), false);
  assert.equal(await page.locator('#spawn-resume').isVisible(), true);
  assert.equal(await page.inputValue('#spawn-resume'), HELD);
  assert.deepEqual(unexpected(problems, [409]), []);
  await page.context().close();
});

test('at phone width the picker fits the form', async () => {
  const { page, problems } = await openForm(390);
  await listed(page, 3);
  assert.equal(await page.locator('#spawn-resume-pick').isVisible(), true);
  await assertFitsWidth(page, '#spawn-form');
  assert.deepEqual(problems, []);
  await page.context().close();
});
