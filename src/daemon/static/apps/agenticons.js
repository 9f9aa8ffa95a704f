// The agent mark the portal's apps draw beside a session: one letter per
// known agent in a round badge, the first letter of any other agent.
const AGENT_ICON = { 'claude-code': 'C', codex: 'X', opencode: 'O', hermes: 'H', yarrowgate: 'Y' };

export function agentIcon(agent, className = 'ops-agent') {
  const span = document.createElement('span');
  span.className = className;
  span.title = agent || 'agent';
  span.textContent = AGENT_ICON[agent] || (agent ? String(agent)[0].toUpperCase() : '·');
  return span;
}
