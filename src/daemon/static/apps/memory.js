// The long-term memory page: the project picker, the tabs of its six views
// and the rail when not framed. Each view lives in its own file and follows
// the chosen project.
import { mountAppShell } from '/assets/app-shell.js';
import { apiJSON, el, setProject, setStatus } from '/assets/apps/memory-common.js';
import { mountConfig } from '/assets/apps/memory-config.js';
import { mountTree } from '/assets/apps/memory-tree.js';
import { mountRecords } from '/assets/apps/memory-records.js';
import { mountHot } from '/assets/apps/memory-hot.js';
import { mountSnaps } from '/assets/apps/memory-snaps.js';
import { mountQueues } from '/assets/apps/memory-queues.js';

mountAppShell([
  { href: '/app/memory', label: 'Bộ nhớ', title: 'Bộ nhớ dài hạn' },
  { href: '/app/kb', label: 'Tri thức', title: 'Kho tri thức' },
  { href: '/app/operations', label: 'Vận hành', title: 'Vận hành' },
]);

const views = {
  config: mountConfig(document.getElementById('view-config')),
  tree: mountTree(document.getElementById('view-tree')),
  records: mountRecords(document.getElementById('view-records')),
  hot: mountHot(document.getElementById('view-hot')),
  snaps: mountSnaps(document.getElementById('view-snaps')),
  queues: mountQueues(document.getElementById('view-queues')),
};

const params = new URLSearchParams(location.search);
let shown = views[params.get('view')] ? params.get('view') : 'config';

function show(name) {
  shown = name;
  for (const b of document.querySelectorAll('#mem-tabs button')) b.setAttribute('aria-pressed', String(b.dataset.view === name));
  for (const s of document.querySelectorAll('.mem-view')) s.hidden = s.dataset.view !== name;
  const url = new URL(location.href);
  url.searchParams.set('view', name);
  history.replaceState(history.state, '', url);
  views[name].show();
}

document.getElementById('mem-tabs').addEventListener('click', (ev) => {
  const b = ev.target.closest('button[data-view]');
  if (b) show(b.dataset.view);
});

const picker = document.getElementById('mem-project');
const status = document.getElementById('mem-page-status');

async function start() {
  let projects = [];
  try {
    projects = (await apiJSON('GET', '/projects')) || [];
  } catch (err) {
    setStatus(status, err.message, 'error');
  }
  const options = [el('option', { value: '' }, '(cây dùng chung)'),
    ...projects.map((p) => el('option', { value: p.name }, p.name))];
  picker.replaceChildren(...options);
  const wanted = params.get('project');
  const names = projects.map((p) => p.name);
  picker.value = wanted !== null && (wanted === '' || names.includes(wanted)) ? wanted : (names[0] ?? '');
  picker.addEventListener('change', () => {
    const url = new URL(location.href);
    url.searchParams.set('project', picker.value);
    history.replaceState(history.state, '', url);
    setProject(picker.value);
  });
  setProject(picker.value);
  show(shown);
  document.body.dataset.ready = '1';
}

start();
