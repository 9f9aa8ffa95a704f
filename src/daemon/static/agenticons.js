// Marks and display names of the agents: a letter in a coloured disc, our
// own simple marks.
(function () {
  const AGENTS = {
    'claude-code': { label: 'Claude Code', mark: 'C', color: '#d08a5c' },
    codex: { label: 'Codex', mark: 'X', color: '#6aa6f0' },
    opencode: { label: 'OpenCode', mark: 'O', color: '#9aa4b2' },
    hermes: { label: 'Hermes Agent', mark: 'H', color: '#b58cf0' },
    yarrowgate: { label: 'yarrowgate', mark: 'Y', color: '#3fb950' },
  };
  function label(agent) {
    return (AGENTS[agent] && AGENTS[agent].label) || agent || '';
  }
  // The agent's letter: its own mark, else the first letter of its name.
  function mark(agent) {
    return (AGENTS[agent] && AGENTS[agent].mark) || (agent ? String(agent)[0].toUpperCase() : '·');
  }
  function icon(agent) {
    const a = AGENTS[agent] || { mark: mark(agent), color: '#8b93a1' };
    const span = document.createElement('span');
    span.className = 'tv-agent-icon';
    span.textContent = a.mark;
    span.title = label(agent);
    span.setAttribute('aria-hidden', 'true');
    span.style.cssText = `display:inline-grid;place-items:center;width:1.3em;height:1.3em;border-radius:50%;font-size:11px;font-weight:700;color:#111;background:${a.color}`;
    return span;
  }
  window.TellVaneAgentIcons = { label, mark, icon };
})();
