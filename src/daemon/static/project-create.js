// The portal's add-project dialog, published as window.TellVaneProjectCreate:
// register an existing folder, or clone a GitHub / GitLab repository into a
// new folder and follow the clone job the daemon runs. The followed job's id
// is kept in local storage, so a reloaded page (or a dialog opened again)
// resumes it. Names, paths and messages go into the page as text only.
(() => {
  'use strict';

  const ACTIVE_KEY = 'tellvane:active-project-clone';
  const POLL_MS = 900;
  const MAX_FAILED_READS = 6;
  const LOST = 'Mất kết nối. Tác vụ clone được giữ trên máy; mở lại Thêm dự án để xem tiếp.';
  const ACTIVE_STATES = new Set(['running', 'cancelling', 'cleanup_needed']);
  const pollLoop = import('/assets/portal-poll.js').then((m) => m.pollWhileVisible);

  // The shared request function (a lost reply throws a TypeError, a refused
  // one an Error with its status) and element builder.
  const tools = () => window.TellVaneProjectTools;
  const call = (method, path, body) => tools().request(method, path, body);
  const el = (...args) => tools().el(...args);

  // The repository's last path element without ".git".
  function repoName(url) {
    let s = url.trim().replace(/[/\\]+$/, '');
    s = s.slice(Math.max(s.lastIndexOf('/'), s.lastIndexOf(':')) + 1);
    return s.replace(/\.git$/i, '');
  }

  function normPath(p) {
    let s = String(p || '').replace(/\\/g, '/');
    while (s.length > 1 && s.endsWith('/')) s = s.slice(0, -1);
    return s;
  }

  function joinPath(parent, name) {
    const p = normPath(parent);
    if (!p) return name;
    return p.endsWith('/') ? p + name : `${p}/${name}`;
  }

  function remembered() {
    try {
      return localStorage.getItem(ACTIVE_KEY) || '';
    } catch {
      return '';
    }
  }

  function remember(id) {
    try {
      if (id) localStorage.setItem(ACTIVE_KEY, id);
      else localStorage.removeItem(ACTIVE_KEY);
    } catch {
      // storage refused: the job is still kept on the machine
    }
  }

  function field(label, input, extra) {
    return el('label', { class: 'pc-field' }, el('span', { text: label }), el('span', { class: 'pc-row' }, input, extra || null));
  }

  function open({ onAdded } = {}) {
    const dlg = el('dialog', { class: 'tv-modal pc-dialog' });
    const status = el('div', { class: 'pc-status', role: 'status' });
    const setStatus = (text, kind = '') => {
      status.textContent = text;
      if (kind) status.dataset.kind = kind;
      else delete status.dataset.kind;
    };
    let closed = false;
    let loop = null; // the followed job's poll: a promise of its stop()
    let followed = null; // the followed job's id
    let failed = 0;

    // ---- the source choice ----
    const srcFolder = el('button', { type: 'button', 'aria-pressed': 'false', text: 'Thư mục có sẵn', dataset: { source: 'folder' } });
    const srcClone = el('button', { type: 'button', 'aria-pressed': 'false', text: 'GitHub / GitLab', dataset: { source: 'clone' } });

    // ---- existing folder ----
    const fName = el('input', { name: 'name', maxlength: '64', autocomplete: 'off' });
    const fPath = el('input', { name: 'path', autocomplete: 'off', spellcheck: 'false' });
    const fPick = el('button', { type: 'button', text: 'Chọn…' });
    const fSubmit = el('button', { type: 'submit', class: 'primary', text: 'Thêm dự án' });
    const folderForm = el('form', { class: 'pc-form', dataset: { form: 'folder' } },
      field('Tên dự án', fName), field('Thư mục', fPath, fPick), el('div', { class: 'actions' }, fSubmit));

    // ---- clone ----
    const cURL = el('input', { name: 'url', autocomplete: 'off', spellcheck: 'false', placeholder: 'https://github.com/org/repo.git' });
    const cName = el('input', { name: 'name', maxlength: '64', autocomplete: 'off' });
    const cParent = el('input', { name: 'parent', autocomplete: 'off', spellcheck: 'false' });
    const cPick = el('button', { type: 'button', text: 'Chọn…' });
    const cTarget = el('div', { class: 'pc-target muted' });
    const cSubmit = el('button', { type: 'submit', class: 'primary', text: 'Clone' });
    const cloneForm = el('form', { class: 'pc-form', dataset: { form: 'clone' } },
      field('URL clone (HTTPS hoặc SSH)', cURL), field('Tên dự án', cName), field('Thư mục cha', cParent, cPick), cTarget,
      el('div', { class: 'actions' }, cSubmit));

    // ---- the followed job ----
    const jobs = el('div', { class: 'pc-jobs' });
    const jobMsg = el('div', { class: 'pc-job-message' });
    const jobTarget = el('div', { class: 'pc-job-target muted' });
    const cancel = el('button', { type: 'button', class: 'danger', text: 'Hủy clone', hidden: true });
    const job = el('div', { class: 'pc-job', hidden: true }, jobMsg, jobTarget, el('div', { class: 'actions' }, cancel));

    const close = el('button', { type: 'button', text: 'Đóng', onclick: () => dlg.close() });
    dlg.append(el('h2', { text: 'Thêm dự án' }), el('div', { class: 'pc-sources' }, srcFolder, srcClone), folderForm, cloneForm,
      jobs, job, status, el('div', { class: 'actions' }, close));

    const choose = (source) => {
      srcFolder.setAttribute('aria-pressed', source === 'folder' ? 'true' : 'false');
      srcClone.setAttribute('aria-pressed', source === 'clone' ? 'true' : 'false');
      folderForm.hidden = source !== 'folder';
      cloneForm.hidden = source !== 'clone';
    };
    srcFolder.addEventListener('click', () => choose('folder'));
    srcClone.addEventListener('click', () => choose('clone'));

    const picker = () => window.TellVaneFolderPicker;
    fPick.addEventListener('click', async () => {
      const p = picker() && (await picker().pickFolder(fPath.value.trim()));
      if (p) fPath.value = p;
    });
    cPick.addEventListener('click', async () => {
      const p = picker() && (await picker().pickFolder(cParent.value.trim()));
      if (p) {
        cParent.value = p;
        showTarget();
      }
    });

    folderForm.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      fSubmit.disabled = true;
      setStatus('Đang thêm dự án…', 'busy');
      try {
        // An existing folder is its own brain: the vault in the folder, its
        // whole tree published.
        const folder = fPath.value.trim();
        await call('POST', '/projects', { name: fName.value.trim(), path: folder, brain_root: folder, brain_mode: '',
          published_dirs: ['.'], legacy_read_raw: false });
        setStatus('Đã thêm dự án.', 'ok');
        if (onAdded) onAdded();
      } catch (err) {
        setStatus(err.message, 'error');
      } finally {
        fSubmit.disabled = false;
      }
    });

    let nameEdited = false;
    const target = () => joinPath(cParent.value.trim(), cName.value.trim());
    const showTarget = () => {
      cTarget.textContent = cName.value.trim() && cParent.value.trim() ? `Thư mục mới: ${target()}` : '';
    };
    cURL.addEventListener('input', () => {
      if (!nameEdited) cName.value = repoName(cURL.value);
      showTarget();
    });
    cName.addEventListener('input', () => {
      nameEdited = cName.value !== '';
      showTarget();
    });
    cParent.addEventListener('input', showTarget);

    cloneForm.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      const body = { name: cName.value.trim(), url: cURL.value.trim(), path: target() };
      cSubmit.disabled = true;
      setStatus('Đang gửi yêu cầu clone…', 'busy');
      let created;
      try {
        created = await call('POST', '/projects/clone', body);
      } catch (err) {
        if (err.status) {
          setStatus(err.message, 'error');
          cSubmit.disabled = false;
          return;
        }
        // The reply was lost: the job may exist all the same. Follow the one
        // with this name and folder rather than asking for a second clone.
        created = await findOwnJob(body);
        if (!created) {
          setStatus(`Không nhận được trả lời: ${err.message}. Mở lại Thêm dự án để xem tác vụ clone.`, 'error');
          cSubmit.disabled = false;
          return;
        }
      }
      setStatus('');
      follow(created);
    });

    async function findOwnJob(body) {
      try {
        const list = await call('GET', '/projects/clone');
        const want = normPath(body.path);
        return (Array.isArray(list) ? list : []).find((j) => j.name === body.name && normPath(j.path) === want) || null;
      } catch {
        return null;
      }
    }

    function showJob(j) {
      job.hidden = false;
      // The phase's percentage while git works; an ended job's message stands alone.
      const working = j.state === 'running' || j.state === 'cancelling';
      const pct = working && typeof j.percent === 'number' && j.percent >= 0 ? ` (${j.percent}% giai đoạn)` : '';
      jobMsg.textContent = `${j.message || ''}${pct}`;
      jobMsg.dataset.state = j.state;
      jobTarget.textContent = j.path || '';
      cancel.hidden = !ACTIVE_STATES.has(j.state);
      cancel.textContent = j.state === 'cleanup_needed' ? 'Thử dừng lại' : 'Hủy clone';
      cancel.disabled = !((j.state === 'running' && j.phase !== 'registering') || j.state === 'cleanup_needed');
      cSubmit.disabled = ACTIVE_STATES.has(j.state);
    }

    function follow(j) {
      followed = j.id;
      failed = 0;
      remember(j.id);
      showJob(j);
      schedule(j);
    }

    // The followed job is read every POLL_MS while it is active and the page
    // is shown (portal-poll.js); the poll reads whichever job is followed.
    function schedule(j) {
      if (closed) return;
      if (!ACTIVE_STATES.has(j.state)) {
        stopPolling();
        finished(j);
        return;
      }
      if (!loop) loop = pollLoop.then((pollWhileVisible) => pollWhileVisible(poll, POLL_MS, { now: false }));
    }

    function stopPolling() {
      if (loop) loop.then((stop) => stop());
      loop = null;
    }

    function finished(j) {
      cSubmit.disabled = false;
      if (remembered() === j.id) remember('');
      if (j.state === 'done' && onAdded) onAdded();
    }

    // One read of the followed job; false ends the poll.
    async function poll() {
      if (closed || !followed) return false;
      const id = followed;
      let j;
      try {
        j = await call('GET', `/project-clone-jobs/${encodeURIComponent(id)}`);
      } catch (err) {
        if (id !== followed) return true;
        failed += 1;
        if (failed >= MAX_FAILED_READS) {
          setStatus(LOST, 'error');
          stopPolling();
          return false;
        }
        return true;
      }
      if (id !== followed || closed) return !closed;
      failed = 0;
      showJob(j);
      schedule(j);
      return ACTIVE_STATES.has(j.state);
    }

    cancel.addEventListener('click', async () => {
      if (!followed) return;
      cancel.disabled = true;
      try {
        const j = await call('POST', `/project-clone-jobs/${encodeURIComponent(followed)}/cancel`);
        showJob(j);
        schedule(j);
      } catch (err) {
        setStatus(err.message, 'error');
        cancel.disabled = false;
      }
    });

    // Active jobs newest first; the remembered one (or else the newest) is followed.
    async function resume() {
      let list;
      try {
        list = await call('GET', '/projects/clone');
      } catch (err) {
        setStatus(err.message, 'error');
        return;
      }
      list = Array.isArray(list) ? list : [];
      const active = list.filter((j) => ACTIVE_STATES.has(j.state)).sort((a, b) => String(b.created).localeCompare(String(a.created)));
      jobs.replaceChildren(...(active.length ? [el('div', { class: 'muted', text: 'Đang clone:' })] : []),
        ...active.map((j) => el('button', { type: 'button', class: 'pc-job-row', dataset: { id: j.id }, text: `${j.name} · ${j.path}`, onclick: () => follow(j) })));
      const kept = remembered();
      const mine = list.find((j) => j.id === kept);
      const pick = mine || active[0];
      if (pick) {
        choose('clone');
        follow(pick);
      } else if (kept) {
        remember('');
      }
    }

    dlg.addEventListener('close', () => {
      closed = true;
      stopPolling();
      dlg.remove();
    }, { once: true });
    choose('folder');
    document.body.append(dlg);
    dlg.showModal();
    resume();
    return dlg;
  }

  window.TellVaneProjectCreate = Object.freeze({ open, repoName });
})();
