// The agent mark the portal's apps draw beside a session, as an element for
// the apps written as modules. The letters are the shared table's
// (/assets/agenticons.js, which the page loads first).
export function agentIcon(agent, className = 'ops-agent') {
  const span = document.createElement('span');
  span.className = className;
  span.title = agent || 'agent';
  span.textContent = window.TellVaneAgentIcons.mark(agent);
  return span;
}
