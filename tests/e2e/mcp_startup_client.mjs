// The official MCP client spawns a session and prompts it at once, for each
// agent of TV_MCP_AGENTS (the daemon's fake agents take a while to start).
// Exits 0 when every prompt was answered; otherwise prints the failure and
// exits 1.
//
// Environment: TV_MCP_URL, TV_MCP_TOKEN, TV_MCP_PROJECT, TV_MCP_AGENTS
// (comma-separated agent ids).
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import assert from 'node:assert/strict';

const client = new Client({ name: 'tellvane-e2e-startup', version: '1.0.0' });
const transport = new StreamableHTTPClientTransport(new URL(process.env.TV_MCP_URL), {
  requestInit: { headers: { Authorization: `Bearer ${process.env.TV_MCP_TOKEN}` } },
});

async function call(name, args) {
  const r = await client.callTool({ name, arguments: args }, undefined, { timeout: 120000 });
  assert.ok(!r.isError, `${name}: ${JSON.stringify(r.content)}`);
  return r.structuredContent;
}

try {
  await client.connect(transport);
  for (const agent of process.env.TV_MCP_AGENTS.split(',')) {
    const spawned = await call('spawn_session', { project: process.env.TV_MCP_PROJECT, agent });
    const sid = spawned.session.id;
    const text = `right after the spawn, ${agent}`;
    const answer = await call('prompt_session', { session_id: sid, text });
    assert.equal(answer.reason, 'idle', `${agent}: ${JSON.stringify(answer)}`);
    assert.ok(answer.output.includes(`fake reply: ${text}`), `${agent}: ${answer.output}`);
    assert.ok(!answer.output.includes('[200~'), `${agent}: the paste was not echoed as text: ${answer.output}`);
    await call('stop_session', { session_id: sid, force: true });
  }
  await transport.close();
} catch (e) {
  console.error(e?.stack || String(e));
  process.exit(1);
}
