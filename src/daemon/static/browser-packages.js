// The browser skill catalogue: the eight web skills the daemon can offer its
// agents, each with what it does and its switch, read and set through its
// own package route. Reached from the main page's top bar and from the
// Browser Bridge page. The package routes answer refusals in plain text.
import { api, el } from '/assets/portal-api.js';
import { openPanelDialog } from '/assets/modal.js';
import { ensureStylesheet, noteFor } from '/assets/settings-tools.js';

export const BROWSER_PACKAGES = [
  { route: '/facebook-collector/package', name: 'Facebook Group', brief: 'đọc/cào bài viết Group chỉ đọc' },
  { route: '/facebook-comments/package', name: 'Facebook bình luận', brief: 'đọc bình luận và trả lời của một bài Facebook' },
  { route: '/facebook-messenger/package', name: 'Facebook Messenger', brief: 'đọc hoặc gửi Messenger có xác nhận' },
  { route: '/facebook-post/package', name: 'Đăng bài Facebook', brief: 'đăng Facebook sau khi người dùng xác nhận' },
  { route: '/gemini/package', name: 'Gemini', brief: 'hỏi Gemini bằng trình duyệt đã đăng nhập' },
  { route: '/meta-prompt/package', name: 'META.ai', brief: 'hỏi META.ai bằng trình duyệt đã đăng nhập' },
  { route: '/vnexpress/package', name: 'VnExpress', brief: 'đọc bài và bình luận công khai VnExpress' },
  { route: '/lumora/package', name: 'Video hiệu ứng Lumora', brief: 'tạo hiệu ứng Lumora từ ảnh trong Project' },
];

// A package route's answer: its `installed`, or an Error with the route's
// plain-text refusal.
async function packageCall(method, route, body) {
  const res = await api(method, route, body);
  const text = await res.text();
  if (!res.ok) throw new Error(text.trim() || `${res.status} ${res.statusText}`);
  try {
    return !!JSON.parse(text).installed;
  } catch {
    throw new Error(`trả lời không đọc được: ${text.slice(0, 200)}`);
  }
}

function packageRow(pkg) {
  const note = noteFor('bp-note');
  const id = `bp-${pkg.route.split('/')[1]}`;
  const toggle = el('input', { type: 'checkbox', role: 'switch', id, class: 'bp-switch', disabled: '',
    'aria-label': `Bật gói ${pkg.name}` });
  const state = el('span', { class: 'muted bp-state', text: 'đang đọc…' });
  const show = (on) => {
    toggle.checked = on;
    state.textContent = on ? 'đã bật' : 'đang tắt';
  };
  const row = el('li', { class: 'bp-row', dataset: { route: pkg.route } },
    el('label', { for: id, class: 'bp-label' }, el('strong', { text: pkg.name }), el('span', { class: 'muted bp-brief', text: pkg.brief })),
    el('span', { class: 'bp-control' }, toggle, state), note.node);
  packageCall('GET', pkg.route).then((on) => {
    show(on);
    toggle.disabled = false;
  }, (err) => {
    state.textContent = '';
    note.fail(err);
  });
  toggle.addEventListener('change', async () => {
    const want = toggle.checked;
    toggle.disabled = true;
    note.clear();
    try {
      show(await packageCall('PUT', pkg.route, { installed: want }));
    } catch (err) {
      // The stored value stays as it was: the switch goes back.
      show(!want);
      note.fail(err);
    } finally {
      toggle.disabled = false;
    }
  });
  return row;
}

export function openBrowserPackages() {
  ensureStylesheet('/assets/modal.css');
  ensureStylesheet('/assets/browser-packages.css');
  const list = el('ul', { class: 'bp-list' }, ...BROWSER_PACKAGES.map(packageRow));
  openPanelDialog('browser-packages', 'Gói kỹ năng trình duyệt',
    el('p', { class: 'muted bp-intro', text: 'Bật một gói để agent dùng được kỹ năng ấy qua Browser Bridge; không có gì được tải về.' }),
    list);
}

// The way in: a button beside the main page's LLM button, or a link in the
// Browser Bridge page's footer.
function mountEntry() {
  if (document.getElementById('browser-packages-open')) return;
  const button = el('button', { type: 'button', id: 'browser-packages-open', text: 'Gói trình duyệt' });
  button.addEventListener('click', openBrowserPackages);
  const llm = document.getElementById('llm-open');
  const foot = document.querySelector('.bb-foot');
  if (llm) llm.before(button);
  else if (foot) foot.prepend(el('div', {}, button));
  else return;
  if (new URLSearchParams(location.search).get('open') === 'browser-packages') openBrowserPackages();
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', mountEntry);
else mountEntry();
