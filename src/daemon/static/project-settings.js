// A project's settings dialog (name, folder, prompt tuning, removal) and the
// prompt-tuning block it shares with the session settings dialog, published
// as window.TellVaneTuning. A change replaces the stored tuning whole, so
// the block always sends all six fields. Text from the API goes into the
// page as text, never markup.
import { apiJSON, el, sayState } from '/assets/portal-api.js';
import { confirmDialog, openPanelDialog } from '/assets/modal.js';
import { currentProjectName, errorLine, listProjects, projectChooser, registerDraft, topBarButton } from '/assets/portal-project.js';

const REMIND_MIN = 2;
const REMIND_MAX = 100;
const REMIND_DEFAULT = 3;
const SESSION_NOTE = 'Bật prefix hoặc suffix ở đây thì cuộc chat dùng cấu hình riêng, thay cho của dự án. Tắt cả hai thì dùng của dự án.';

function check(label, checked, cls) {
  const box = el('input', { type: 'checkbox', class: cls });
  box.checked = !!checked;
  return { box, label: el('label', { class: 'tuning-check' }, box, ` ${label}`) };
}

// Mounts the tuning block of `record` (a project or a session) into
// `container`. `values()` gives the six fields to send, or throws with the
// refusal when the reminder period is out of bounds; `holdsInput()` tells
// whether anything differs from `record`.
export function mountTuning(container, record = {}, { session = false } = {}) {
  const prefix = el('textarea', { class: 'tuning-prefix', rows: '3', 'aria-label': 'Prefix' });
  prefix.value = record.prompt_prefix || '';
  const prefixOn = check('Dùng prefix (đặt trước mỗi prompt)', record.prompt_prefix_on, 'tuning-prefix-on');
  const suffix = el('textarea', { class: 'tuning-suffix', rows: '3', 'aria-label': 'Suffix' });
  suffix.value = record.prompt_suffix || '';
  const suffixOn = check('Dùng suffix (đặt sau mỗi prompt)', record.prompt_suffix_on, 'tuning-suffix-on');
  const every = Number(record.remind_every) || 0;
  const remind = check('Chỉ gửi đủ prefix/suffix mỗi N prompt', every >= REMIND_MIN, 'tuning-remind');
  // The bounds are checked by values(), with the block's own words, not by
  // the browser's form validation.
  const period = el('input', { type: 'number', class: 'tuning-every', inputmode: 'numeric',
    'aria-label': 'Số prompt giữa hai lần gửi đủ' });
  period.value = String(every >= REMIND_MIN ? every : REMIND_DEFAULT);
  // The smart reminder has a meaning only between full sends.
  const smart = check('Giữa hai lần gửi đủ, nhắc ngắn theo mã quy tắc', record.smart_remind !== false, 'tuning-smart');
  const remindOpts = el('div', { class: 'tuning-remind-opts' }, el('label', { class: 'tuning-every-label' }, `N (${REMIND_MIN} đến ${REMIND_MAX}) = `, period), smart.label);
  const sync = () => { remindOpts.hidden = !remind.box.checked; };
  remind.box.addEventListener('change', sync);
  sync();

  const block = el('fieldset', { class: 'tuning' }, el('legend', { text: 'Tinh chỉnh prompt' }));
  if (session) block.append(el('p', { class: 'muted tuning-note', text: SESSION_NOTE }));
  // A session's row says which rules a prompt typed by hand in its terminal
  // goes without, and why.
  if (session && record.rules_left_out_note) {
    const left = el('p', { class: 'tuning-left-out', role: 'status' });
    sayState(left, record.rules_left_out_note, true);
    block.append(left);
  }
  block.append(prefixOn.label, prefix, suffixOn.label, suffix, remind.label, remindOpts);
  container.append(block);

  const raw = () => ({
    prompt_prefix: prefix.value,
    prompt_prefix_on: prefixOn.box.checked,
    prompt_suffix: suffix.value,
    prompt_suffix_on: suffixOn.box.checked,
    remind_on: remind.box.checked,
    period: period.value,
    smart_remind: smart.box.checked,
  });
  const initial = JSON.stringify(raw());
  return {
    values() {
      let remindEvery = 0;
      if (remind.box.checked) {
        const n = Number(period.value);
        if (!Number.isInteger(n) || n < REMIND_MIN || n > REMIND_MAX) {
          period.focus();
          throw new Error(`Số prompt giữa hai lần gửi đủ phải là số nguyên từ ${REMIND_MIN} đến ${REMIND_MAX}`);
        }
        remindEvery = n;
      }
      return {
        prompt_prefix: prefix.value,
        prompt_prefix_on: prefixOn.box.checked,
        prompt_suffix: suffix.value,
        prompt_suffix_on: suffixOn.box.checked,
        remind_every: remindEvery,
        smart_remind: smart.box.checked,
      };
    },
    holdsInput: () => JSON.stringify(raw()) !== initial,
  };
}

window.TellVaneTuning = Object.freeze({ mount: mountTuning });

// The default brain of a folder, sent with a changed folder as the add
// form sends it for a new project.
export const folderBrain = (path) => ({ brain_root: path, brain_mode: '', published_dirs: ['.'], legacy_read_raw: false });

let holds = () => false;
registerDraft('project-settings', () => holds());

function projectForm(project, onSaved, onRemoved) {
  const form = el('form', { class: 'tv-form project-settings-form', autocomplete: 'off', novalidate: '' });
  const name = el('input', { class: 'ps-name', maxlength: '64', required: '', 'aria-label': 'Tên dự án' });
  name.value = project.name;
  const path = el('input', { class: 'ps-path', required: '', 'aria-label': 'Thư mục' });
  path.value = project.path;
  const pick = el('button', { type: 'button', text: 'Chọn…', onclick: async () => {
    const p = window.TellVaneFolderPicker && (await window.TellVaneFolderPicker.pickFolder(path.value.trim()));
    if (p) path.value = p;
  } });
  const tuningBox = el('div');
  const tuning = mountTuning(tuningBox, project);
  const error = errorLine('ps-error');
  const done = el('p', { class: 'muted ps-done', role: 'status' });
  const remove = el('button', { type: 'button', class: 'danger ps-remove', text: 'Xoá dự án' });
  const save = el('button', { type: 'submit', class: 'primary ps-save', text: 'Lưu' });
  form.append(
    el('label', { class: 'pc-field' }, 'Tên', name),
    el('label', { class: 'pc-field' }, 'Thư mục', el('div', { class: 'pc-row' }, path, pick)),
    el('p', { class: 'muted ps-brain-note', text: 'Đổi thư mục thì bộ não tri thức của dự án chuyển sang thư mục mới.' }),
    tuningBox, error, done, el('div', { class: 'actions' }, remove, save));
  holds = () => name.value !== project.name || path.value !== project.path || tuning.holdsInput();

  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    error.textContent = '';
    done.textContent = '';
    let body;
    try {
      body = { name: name.value.trim(), path: path.value.trim(), ...tuning.values() };
    } catch (err) {
      error.textContent = err.message;
      return;
    }
    if (body.path !== project.path) Object.assign(body, folderBrain(body.path));
    save.disabled = true;
    try {
      const saved = await apiJSON('PATCH', `/projects/${encodeURIComponent(project.name)}`, body);
      holds = () => false;
      await onSaved(saved, 'Đã lưu.');
    } catch (err) {
      error.textContent = err.message;
    } finally {
      save.disabled = false;
    }
  });
  remove.addEventListener('click', async () => {
    error.textContent = '';
    done.textContent = '';
    if (!(await confirmDialog(`Xoá dự án ${project.name}?`,
      'Dự án chỉ bị bỏ đăng ký: thư mục và các tệp của nó trên máy vẫn giữ nguyên.', 'Xoá dự án'))) return;
    remove.disabled = true;
    try {
      await apiJSON('DELETE', `/projects/${encodeURIComponent(project.name)}`);
      holds = () => false;
      await onRemoved(project);
    } catch (err) {
      error.textContent = err.message;
    } finally {
      remove.disabled = false;
    }
  });
  return { form, done };
}

export async function openProjectSettings(selected = currentProjectName()) {
  const status = el('p', { class: 'muted ps-status', role: 'status', text: 'Đang đọc…' });
  const head = el('div', { class: 'ps-choice' });
  const body = el('div', { class: 'ps-body' });
  const dlg = openPanelDialog('project-settings', 'Cài đặt dự án', status, head, body);
  if (!dlg) return;
  dlg.addEventListener('close', () => { holds = () => false; }, { once: true });
  const show = async (want, message = '') => {
    const projects = await listProjects();
    if (!projects.length) {
      status.hidden = false;
      status.textContent = 'Chưa có dự án nào.';
      head.replaceChildren();
      body.replaceChildren();
      return;
    }
    status.hidden = true;
    const chooser = projectChooser(projects, want);
    let shown = chooser.value;
    const render = () => {
      shown = chooser.value;
      const p = projects.find((x) => x.name === chooser.value);
      const { form, done } = projectForm(p, async (saved, msg) => {
        window.TellVaneWorkspace?.refresh?.();
        await show(saved.name, msg);
      }, async () => {
        window.TellVaneWorkspace?.refresh?.();
        await show('', 'Đã xoá dự án.');
      });
      done.textContent = message;
      message = '';
      body.replaceChildren(form);
    };
    chooser.addEventListener('change', async () => {
      if (holds() && !(await confirmDialog('Bỏ thay đổi?', 'Các thay đổi chưa lưu của dự án này sẽ mất.', 'Bỏ thay đổi'))) {
        chooser.value = shown;
        return;
      }
      render();
    });
    head.replaceChildren(el('label', { class: 'pc-field' }, 'Dự án', chooser));
    render();
  };
  try {
    await show(selected);
  } catch (err) {
    status.hidden = false;
    status.textContent = `Không đọc được danh sách dự án: ${err.message}`;
  }
}

window.TellVaneProjectSettings = Object.freeze({ open: openProjectSettings });
topBarButton('project-settings-open', 'Dự án', () => openProjectSettings());
