// The quick notes of a project: listed most recently changed first, added
// from the box, changed in their own dialog ("Sửa ghi chú nhanh") and
// deleted after a confirmation naming the project; the list is read again
// after each change. Text from the API goes into the page as text.
import { apiJSON, el } from '/assets/portal-api.js';
import { confirmDialog, openPanelDialog } from '/assets/modal.js';
import { currentProjectName, errorLine, listProjects, projectChooser, registerDraft, topBarButton } from '/assets/portal-project.js';

const notesPath = (project, id) => `/projects/${encodeURIComponent(project)}/notes${id ? `/${encodeURIComponent(id)}` : ''}`;
const when = (t) => {
  const d = new Date(t);
  return Number.isNaN(d.getTime()) ? '' : d.toLocaleString('vi-VN');
};

let unsaved = () => false;
registerDraft('quick-notes', () => unsaved());

// The change dialog of one note; resolves true once the new text is saved.
function editNote(project, note) {
  return new Promise((resolve) => {
    const box = el('textarea', { class: 'qn-edit-text', rows: '6', 'aria-label': 'Nội dung ghi chú' });
    box.value = note.body;
    const error = errorLine('qn-edit-error');
    const save = el('button', { type: 'button', class: 'primary qn-edit-save', text: 'Lưu' });
    const dlg = openPanelDialog('qn-edit', 'Sửa ghi chú nhanh', box, error, el('div', { class: 'actions' }, save));
    if (!dlg) return resolve(false);
    let saved = false;
    const outer = unsaved;
    unsaved = () => outer() || (!saved && box.value !== note.body);
    dlg.addEventListener('close', () => {
      unsaved = outer;
      resolve(saved);
    }, { once: true });
    save.addEventListener('click', async () => {
      error.textContent = '';
      save.disabled = true;
      try {
        await apiJSON('PATCH', notesPath(project, note.id), { body: box.value });
        saved = true;
        dlg.close();
      } catch (err) {
        error.textContent = err.message;
      } finally {
        save.disabled = false;
      }
    });
  });
}

function noteItem(project, note, reload, error) {
  const edit = el('button', { type: 'button', class: 'qn-edit', text: 'Sửa', onclick: async () => {
    if (!(await editNote(project, note))) return;
    // An earlier refusal no longer holds once a change went through.
    error.textContent = '';
    await reload();
  } });
  const remove = el('button', { type: 'button', class: 'danger qn-delete', text: 'Xoá', onclick: async () => {
    error.textContent = '';
    if (!(await confirmDialog('Xoá ghi chú nhanh?', `Ghi chú này sẽ bị xoá khỏi dự án ${project}`, 'Xoá'))) return;
    try {
      await apiJSON('DELETE', notesPath(project, note.id));
    } catch (err) {
      error.textContent = err.message;
    }
    await reload();
  } });
  return el('li', { class: 'qn-note', dataset: { id: String(note.id) } },
    el('div', { class: 'qn-body', text: note.body }),
    el('div', { class: 'qn-meta' }, el('span', { class: 'muted', text: when(note.updated_at) }), edit, remove));
}

export async function openQuickNotes(selected = currentProjectName()) {
  const status = el('p', { class: 'muted qn-status', role: 'status', text: 'Đang đọc…' });
  const head = el('div', { class: 'qn-choice' });
  const box = el('textarea', { class: 'qn-new', rows: '3', placeholder: 'Ghi chú mới…', 'aria-label': 'Ghi chú mới' });
  const add = el('button', { type: 'button', class: 'primary qn-add', text: 'Thêm ghi chú' });
  const error = errorLine('qn-error');
  const list = el('ul', { class: 'qn-list' });
  const dlg = openPanelDialog('quick-notes', 'Ghi chú nhanh', status, head, box, el('div', { class: 'actions' }, add), error, list);
  if (!dlg) return;
  const outer = unsaved;
  unsaved = () => outer() || box.value.trim() !== '';
  dlg.addEventListener('close', () => { unsaved = outer; }, { once: true });
  let chooser = null;
  const project = () => (chooser ? chooser.value : '');
  const reload = async () => {
    try {
      const notes = await apiJSON('GET', notesPath(project()));
      const rows = Array.isArray(notes) ? notes : [];
      list.replaceChildren(...rows.map((n) => noteItem(project(), n, reload, error)));
      status.hidden = rows.length > 0;
      status.textContent = rows.length ? '' : 'Dự án này chưa có ghi chú nhanh.';
    } catch (err) {
      status.hidden = false;
      status.textContent = `Không đọc được ghi chú: ${err.message}`;
    }
  };
  add.addEventListener('click', async () => {
    error.textContent = '';
    add.disabled = true;
    try {
      await apiJSON('POST', notesPath(project()), { body: box.value });
      box.value = '';
      await reload();
    } catch (err) {
      error.textContent = err.message;
    } finally {
      add.disabled = false;
    }
  });
  try {
    const projects = await listProjects();
    if (!projects.length) {
      status.textContent = 'Chưa có dự án nào.';
      add.disabled = true;
      return;
    }
    chooser = projectChooser(projects, selected);
    chooser.addEventListener('change', () => {
      error.textContent = '';
      reload();
    });
    head.append(el('label', { class: 'pc-field' }, 'Dự án', chooser));
    await reload();
  } catch (err) {
    status.textContent = `Không đọc được danh sách dự án: ${err.message}`;
  }
}

window.TellVaneQuickNotes = Object.freeze({ open: openQuickNotes });
topBarButton('quick-notes-open', 'Ghi chú', () => openQuickNotes());
