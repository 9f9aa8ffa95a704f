// Logos of the agents and model providers: small marks drawn for this
// portal (provider-icons/, see its README.md), the gateway agent's in
// icons/yarrowgate.webp. Anything unknown gets the agent's letter mark.

const FILES = {
  'claude-code': 'provider-icons/claude-code.svg',
  anthropic: 'provider-icons/claude-code.svg',
  claude: 'provider-icons/claude-code.svg',
  codex: 'provider-icons/codex.svg',
  openai: 'provider-icons/codex.svg',
  opencode: 'provider-icons/opencode.svg',
  hermes: 'provider-icons/hermes.svg',
  gemini: 'provider-icons/gemini.svg',
  google: 'provider-icons/gemini.svg',
  openrouter: 'provider-icons/openrouter.svg',
  ollama: 'provider-icons/ollama.svg',
  deepseek: 'provider-icons/deepseek.svg',
  yarrowgate: 'icons/yarrowgate.webp',
};

const NAMES = {
  'claude-code': 'Claude Code', codex: 'Codex', opencode: 'OpenCode', hermes: 'Hermes Agent', yarrowgate: 'yarrowgate',
  anthropic: 'Anthropic', claude: 'Claude', openai: 'OpenAI', gemini: 'Gemini', google: 'Google', openrouter: 'OpenRouter', ollama: 'Ollama',
  deepseek: 'DeepSeek',
};

export function providerIconURL(id) {
  const file = FILES[String(id || '').toLowerCase()];
  return file ? `/assets/${file}` : '';
}

export function providerName(id) {
  return NAMES[String(id || '').toLowerCase()] || String(id || '');
}

// An <img> of the logo, or the letter mark of agenticons.js when there is none.
export function providerIcon(id, size = 16) {
  const url = providerIconURL(id);
  if (!url) {
    const mark = window.TellVaneAgentIcons?.icon(id);
    if (mark) return mark;
    const span = document.createElement('span');
    span.className = 'provider-icon provider-letter';
    span.textContent = (String(id || '·')[0] || '·').toUpperCase();
    return span;
  }
  const img = document.createElement('img');
  img.className = 'provider-icon';
  img.src = url;
  img.alt = '';
  img.width = size;
  img.height = size;
  img.title = providerName(id);
  img.dataset.provider = String(id);
  return img;
}

window.TellVaneProviderIcons = { icon: providerIcon, url: providerIconURL, name: providerName };
