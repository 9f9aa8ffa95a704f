// The tools view ("Công cụ"): the outside tools the daemon can use, each
// with its state and where it was found, and a gear on a row that has
// settings, which opens that tool's dialog in place. Text from the API goes
// into the page as text.
import { apiJSON, el } from '/assets/portal-api.js';
import { openPanelDialog } from '/assets/modal.js';
import { openLLMSettings } from '/assets/llm-settings.js';
import { topBarButton } from '/assets/portal-project.js';

// The settings dialog of each tool that has one.
const SETTINGS = { llm: openLLMSettings };

function toolRow(tool, reload) {
  const row = el('li', { class: 'tool-row', dataset: { code: tool.ma, present: tool.co ? '1' : '0' } },
    el('div', { class: 'tool-info' },
      el('div', { class: 'tool-title' }, el('strong', { text: tool.ten }),
        el('span', { class: 'badge', dataset: { state: tool.co ? 'installed' : 'missing' }, text: tool.co ? 'Dùng được' : 'Chưa dùng được' })),
      el('div', { class: 'muted tool-desc', text: tool.mo }),
      tool.duong ? el('div', { class: 'tool-path', text: tool.duong }) : ''));
  const open = SETTINGS[tool.ma];
  if (tool.co_cau_hinh && open) {
    row.append(el('button', { type: 'button', class: 'tool-gear', title: `Cài đặt ${tool.ten}`, 'aria-label': `Cài đặt ${tool.ten}`, text: '⚙',
      onclick: async () => {
        await open();
        // The state of the tool follows its settings (a key added or removed).
        document.querySelector('dialog.tv-llm')?.addEventListener('close', reload, { once: true });
      } }));
  }
  return row;
}

export async function openTools() {
  const status = el('p', { class: 'muted tools-status', role: 'status', text: 'Đang đọc…' });
  const list = el('ul', { class: 'tool-list' });
  if (!openPanelDialog('tools', 'Công cụ', status, list)) return;
  const load = async () => {
    try {
      const data = await apiJSON('GET', '/tools');
      const rows = Array.isArray(data && data.cong_cu) ? data.cong_cu : [];
      list.replaceChildren(...rows.map((t) => toolRow(t, load)));
      status.hidden = true;
    } catch (err) {
      status.hidden = false;
      status.textContent = `Không đọc được danh sách công cụ: ${err.message}`;
    }
  };
  await load();
}

window.TellVaneTools = Object.freeze({ open: openTools });
topBarButton('tools-open', 'Công cụ', () => openTools());
if (new URLSearchParams(location.search).get('open') === 'tools') openTools();
