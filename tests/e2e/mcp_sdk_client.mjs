// Drives /mcp of a running daemon with the official MCP TypeScript SDK over
// Streamable HTTP with the daemon token. The SDK checks every
// structuredContent against the tool's output schema, so a wrong schema
// fails a call here. Exits 0 when every check holds; otherwise prints the
// first failure and exits 1.
//
// Environment: TV_MCP_URL (http://127.0.0.1:<port>/mcp), TV_MCP_TOKEN,
// TV_MCP_PROJECT (an existing project), TV_MCP_WAIT_FILE (a path that does
// not exist yet: a turn waits for it).
import { writeFileSync } from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import assert from 'node:assert/strict';

const url = new URL(process.env.TV_MCP_URL);
const token = process.env.TV_MCP_TOKEN;
const project = process.env.TV_MCP_PROJECT;
const waitFile = process.env.TV_MCP_WAIT_FILE;

async function connect() {
  const client = new Client({ name: 'tellvane-e2e', version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(url, {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  await client.connect(transport);
  return { client, transport };
}

const read = { readOnlyHint: true, idempotentHint: false, openWorldHint: false };
const create = { readOnlyHint: false, destructiveHint: false, idempotentHint: false, openWorldHint: false };
const promptHints = { readOnlyHint: false, destructiveHint: true, idempotentHint: false, openWorldHint: true };
const stop = { readOnlyHint: false, destructiveHint: true, idempotentHint: true, openWorldHint: false };
const cursor = 'zero-based cursor returned by the previous page';

// name, title, hints, description, input properties (key: description), required.
const expected = [
  ['status', 'TellVane status', read,
    'Read the running TellVane daemon identity, version, process, start time, host, user, and machine memory.', {}, []],
  ['list_agents', 'List TellVane agents', read,
    'Discover the agent profiles known to this TellVane version and whether each one is installed, supported, enabled, and resumable. Use the returned ID with spawn_session.',
    { cursor, limit: 'maximum agents to return, from 1 to 200; defaults to 100' }, []],
  ['list_projects', 'List TellVane projects', read,
    'List projects registered in TellVane, including their names, IDs, paths, and prompt settings.',
    { cursor, limit: 'maximum projects to return, from 1 to 200; defaults to 100' }, []],
  ['list_sessions', 'List TellVane sessions', read,
    'List stored TellVane sessions. Optionally filter by exact project name or session status.',
    {
      project: 'return only sessions in this TellVane project',
      status: 'return only sessions with this exact status',
      cursor: 'zero-based cursor returned by the previous page after filters',
      limit: 'maximum sessions to return, from 1 to 200; defaults to 100',
    }, []],
  ['update_status', 'TellVane update status', read,
    'Read the current, latest, pending, available, download, and installation state for TellVane updates. This tool never installs an update.', {}, []],
  ['spawn_session', 'Spawn TellVane session', create,
    'Start an enabled agent in an existing TellVane project. This creates a session but sends no prompt.',
    {
      project: 'exact name of an existing TellVane project',
      agent: 'enabled profile ID returned by list_agents; defaults to claude-code',
      name: 'optional human-readable chat name',
      cwd: 'optional absolute working directory; defaults to the project path',
      safe: "start without the profile's permission-bypass arguments",
      resume_id: 'optional native agent conversation ID to resume',
    }, ['project']],
  ['prompt_session', 'Prompt TellVane session', promptHints,
    'Send one prompt to a live TellVane session and wait for its terminal turn to finish. The agent may use its configured local or external capabilities.',
    {
      session_id: 'TellVane session ID returned by list_sessions or spawn_session',
      text: 'prompt to send to the live agent session',
    }, ['session_id', 'text']],
  ['stop_session', 'Stop TellVane session', stop,
    'Stop a live TellVane session while keeping its stored row and transcript available. Repeating this call is safe.',
    { session_id: 'TellVane session ID to stop', force: 'force termination instead of graceful interrupt' }, ['session_id']],
  ['search_memory', 'Search TellVane memory', read,
    'Search settled long-term-memory records within exactly one TellVane project. Project scope is required and never broadens automatically.',
    {
      project: 'exact TellVane project whose memory may be searched',
      topic: 'optional exact topic name',
      find: 'optional words to find across topic, prompt, answer, and tags',
      before: 'return records with IDs below this cursor',
      limit: 'maximum records to return, from 1 to 200; defaults to 50',
    }, ['project']],
  ['record_memory', 'Record TellVane memory', create,
    'Record one settled decision in an existing topic of exactly one TellVane project. Use search_memory first to avoid duplicates.',
    {
      project: 'exact existing TellVane project that owns this decision',
      topic: "exact existing topic name from this project's memory tree",
      title: 'one short line naming the record, for skimming a list',
      prompt: 'question or context that led to the decision',
      answer: 'settled answer or decision to remember',
      tags: 'optional comma-separated search tags',
    }, ['project', 'topic']],
];

async function ok(client, name, args = {}) {
  const r = await client.callTool({ name, arguments: args });
  assert.ok(!r.isError, `${name} failed: ${JSON.stringify(r.content)}`);
  assert.deepEqual(JSON.parse(r.content[0].text), r.structuredContent, `${name}: text and structured content differ`);
  return r.structuredContent;
}

async function toolError(client, name, args) {
  const r = await client.callTool({ name, arguments: args });
  assert.equal(r.isError, true, `${name} should fail: ${JSON.stringify(r)}`);
  return r.content[0].text;
}

// The output of a tool whose route may not be served yet; null when it is
// not, which the tool says in words of its own, never as a bare 404.
async function routeOrMissing(client, name, args = {}, feature = '') {
  const r = await client.callTool({ name, arguments: args });
  if (r.isError) {
    assert.equal(r.content[0].text, `${feature} is not built in this TellVane version yet`, name);
    return null;
  }
  return r.structuredContent;
}

async function until(what, fn, ms = 60000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await fn()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((res) => setTimeout(res, 100));
  }
}

async function main() {
  const { client, transport } = await connect();
  assert.equal(client.getServerVersion().name, 'tellvane');
  assert.match(client.getInstructions(), /^TellVane exposes local projects, sessions, long-term memory, and update status\./);

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), expected.map((e) => e[0]));
  for (const [name, title, hints, description, props, required] of expected) {
    const t = tools.find((x) => x.name === name);
    assert.equal(t.title, title, name);
    assert.equal(t.description, description, name);
    assert.deepEqual(t.annotations, { title, ...hints }, name);
    assert.equal(t.inputSchema.type, 'object', name);
    assert.equal(t.inputSchema.additionalProperties, false, name);
    const got = Object.fromEntries(Object.entries(t.inputSchema.properties).map(([k, v]) => [k, v.description]));
    assert.deepEqual(got, props, name);
    assert.deepEqual(t.inputSchema.required ?? [], required, name);
    assert.equal(t.outputSchema.type, 'object', name);
  }

  const status = await ok(client, 'status');
  assert.equal(status.daemon.app, 'tellvane');
  // A tool whose route is still to be built says the feature is not built.
  const update = await routeOrMissing(client, 'update_status', {}, 'update status');
  if (update) assert.equal(typeof update.update.current, 'string');
  // A record saved under the built-in branch is found again by unaccented words.
  const recorded = await ok(client, 'record_memory', {
    project, topic: 'quickNOTE', title: 'Giá phở', prompt: 'Giá phở bò?', answer: 'Năm mươi nghìn', tags: 'giá',
  });
  assert.equal(recorded.ok, true, JSON.stringify(recorded));
  assert.equal(recorded.ids.length, 1, JSON.stringify(recorded));
  const memory = await ok(client, 'search_memory', { project, find: 'gia pho' });
  assert.deepEqual(memory.records.map((r) => r.id), recorded.ids, JSON.stringify(memory));
  assert.equal(memory.records[0].answer, 'Năm mươi nghìn');
  const unfound = await ok(client, 'search_memory', { project, find: 'bún' });
  assert.deepEqual(unfound.records, [], JSON.stringify(unfound));
  assert.match(await toolError(client, 'record_memory', { project, topic: 'decisions', answer: 'x' }),
    /nhánh "decisions" không có trong cây/);
  const agents = await ok(client, 'list_agents');
  assert.ok(agents.agents.some((a) => a.id === 'claude-code'), 'claude-code is a known agent');

  const projects = await ok(client, 'list_projects');
  assert.ok(projects.projects.some((p) => p.name === project), 'the project is listed');

  const spawned = await ok(client, 'spawn_session', { project });
  const sid = spawned.session.id;
  assert.equal(spawned.session.project, project);
  assert.equal(spawned.session.agent, 'claude-code');
  const second = (await ok(client, 'spawn_session', { project, name: 'second' })).session.id;

  const all = await ok(client, 'list_sessions', { project: `  ${project} ` });
  assert.deepEqual(all.sessions.map((s) => s.id).sort(), [sid, second].sort());
  assert.equal(all.truncated, false);
  assert.equal(all.next_cursor, undefined);
  const none = await ok(client, 'list_sessions', { project: project.toUpperCase() });
  assert.deepEqual(none, { sessions: [], truncated: false });
  const first = await ok(client, 'list_sessions', { limit: 1 });
  assert.equal(first.sessions.length, 1);
  assert.equal(first.next_cursor, 1);
  assert.equal(first.truncated, true);
  const next = await ok(client, 'list_sessions', { cursor: 1, limit: 1 });
  assert.notEqual(next.sessions[0].id, first.sessions[0].id);
  assert.equal(next.next_cursor, undefined);
  assert.equal(await toolError(client, 'list_sessions', { cursor: -1 }), 'cursor must not be negative');

  // A spawned agent takes prompts once it is idle, as list_sessions tells.
  const statusOf = async (id) => (await ok(client, 'list_sessions', { project })).sessions.find((s) => s.id === id).status;
  await until('the agents to be ready', async () => (await statusOf(sid)) === 'idle' && (await statusOf(second)) === 'idle');
  const answer = await ok(client, 'prompt_session', { session_id: ` ${sid} `, text: 'hello there\n::say \\e[31mred\\e[0m' });
  assert.equal(answer.session_id, sid);
  assert.ok(['idle', 'waiting-input'].includes(answer.reason), answer.reason);
  assert.ok(answer.output.includes('fake reply: hello there'), answer.output);
  assert.ok(!answer.output.includes('\x1b'), 'no escape sequences in the output');

  assert.deepEqual(await ok(client, 'stop_session', { session_id: sid }), { session_id: sid, stopped: true });
  assert.deepEqual(await ok(client, 'stop_session', { session_id: sid }), { session_id: sid, stopped: true });
  assert.equal(await toolError(client, 'search_memory', { project: 'x' }), 'project "x" not found');

  // A client that goes away mid-prompt gives the session's turn back.
  const other = await connect();
  const pending = other.client
    .callTool({ name: 'prompt_session', arguments: { session_id: second, text: `wait\n::wait-file ${waitFile} 120` } })
    .then(() => 'answered', () => 'abandoned');
  await until('the turn to start', async () => (await statusOf(second)) === 'running');
  await other.transport.close();
  assert.equal(await pending, 'abandoned');
  await until('the turn to be given back', async () => (await statusOf(second)) === 'idle');
  writeFileSync(waitFile, 'go');
  const again = await ok(client, 'prompt_session', { session_id: second, text: 'once more' });
  assert.ok(['idle', 'waiting-input'].includes(again.reason), again.reason);
  // A prompt into a busy session joins its running turn: that is a result,
  // not a failure a client would retry, and it says so.
  const busyGate = `${waitFile}-busy`;
  const running = client.callTool({ name: 'prompt_session', arguments: { session_id: second, text: `hold\n::wait-file ${busyGate} 120` } });
  await until('the turn to start', async () => (await statusOf(second)) === 'running');
  const joined = await ok(client, 'prompt_session', { session_id: second, text: 'typed meanwhile' });
  assert.deepEqual(joined, {
    session_id: second,
    reason: 'joined-running-turn',
    output: 'The session was busy: the prompt was typed into its running turn, which goes on. Its output is not returned here; do not send the prompt again.',
    truncated: false,
  });
  writeFileSync(busyGate, 'go');
  const held = await running;
  assert.ok(!held.isError, JSON.stringify(held.content));
  await ok(client, 'stop_session', { session_id: second, force: true });

  await transport.close();
}

main().then(
  () => process.exit(0),
  (err) => {
    console.error(err && err.stack ? err.stack : String(err));
    process.exit(1);
  },
);
