// The detail panel's terminal: the Workspace's own page framed on one
// session (its terminal and prompt bar only), the panel's width with its
// grip, and the questions the office asks the framed page (unsent input,
// the transcript).

export const WIDTH_KEY = 'tellvane:office-terminal-width';
const MIN_WIDTH = 480;
const MAX_WIDTH = 1000;
const DEFAULT_WIDTH = 660;

export function terminalAddress(s) {
  const q = new URLSearchParams({ conv: s.id, agent_state: s.live ? 'start' : 'stop' });
  if (s.project_id) q.set('project', s.project_id);
  return `/?${q.toString()}`;
}

export const framedAddress = (s) => `${terminalAddress(s)}&office_embed=1`;

// Width bounds for a stage of `stageWidth` pixels: at most 1000 and the
// stage less 32 (at least 300); at least 480 where that fits.
export function widthBounds(stageWidth) {
  const max = Math.min(MAX_WIDTH, Math.max(300, stageWidth - 32));
  return { min: Math.min(MIN_WIDTH, max), max };
}

export function createTerminal({ panel, host, grip, expand, stageWidth }) {
  let frame = null;
  let key = '';
  let status = null;
  let width = Number(localStorage.getItem(WIDTH_KEY));
  if (!Number.isFinite(width) || width < MIN_WIDTH || width > MAX_WIDTH) width = DEFAULT_WIDTH;

  const apply = (save) => {
    const b = widthBounds(stageWidth());
    width = Math.round(Math.min(b.max, Math.max(b.min, width)));
    panel.style.setProperty('--terminal-width', `${width}px`);
    grip.setAttribute('aria-valuenow', String(width));
    if (save) localStorage.setItem(WIDTH_KEY, String(width));
  };
  apply(false);

  grip.addEventListener('keydown', (ev) => {
    const steps = { ArrowLeft: 32, ArrowRight: -32, ArrowUp: 32, ArrowDown: -32 };
    if (ev.key in steps) width += steps[ev.key];
    else if (ev.key === 'Home') width = MIN_WIDTH;
    else if (ev.key === 'End') width = MAX_WIDTH;
    else return;
    ev.preventDefault();
    apply(true);
  });
  grip.addEventListener('pointerdown', (ev) => {
    ev.preventDefault();
    grip.setPointerCapture(ev.pointerId);
    const startX = ev.clientX;
    const start = width;
    const move = (e) => {
      width = start + (startX - e.clientX);
      apply(false);
    };
    const up = () => {
      grip.removeEventListener('pointermove', move);
      grip.removeEventListener('pointerup', up);
      apply(true);
    };
    grip.addEventListener('pointermove', move);
    grip.addEventListener('pointerup', up);
  });
  expand.addEventListener('click', () => {
    const on = panel.classList.toggle('expanded');
    expand.textContent = on ? 'Thu gọn terminal' : 'Phóng lớn terminal';
  });

  const showStatus = (text) => {
    if (!status) {
      status = document.createElement('p');
      status.className = 'terminal-status muted';
      host.prepend(status);
    }
    status.textContent = text;
    status.hidden = !text;
  };

  const workspace = () => {
    try {
      return frame && frame.contentWindow ? frame.contentWindow : null;
    } catch {
      return null;
    }
  };

  return {
    // Frames the session unless its frame is already open.
    open(s) {
      const k = [s.id, s.created_at, s.agent, s.project_id || ''].join('|');
      if (frame && k === key) return;
      this.close();
      key = k;
      frame = document.createElement('iframe');
      frame.className = 'terminal-frame';
      frame.title = `Terminal ${s.id}`;
      frame.referrerPolicy = 'same-origin';
      frame.dataset.sid = s.id;
      showStatus('Đang mở terminal…');
      frame.addEventListener('load', () => {
        let ok = false;
        try {
          ok = !!(frame.contentWindow && frame.contentWindow.TellVaneDrafts);
        } catch {
          ok = false;
        }
        showStatus(ok ? '' : 'Không tải được terminal. Anh có thể mở trong tab mới.');
      });
      frame.addEventListener('error', () => showStatus('Không tải được terminal. Anh có thể mở trong tab mới.'));
      frame.src = framedAddress(s);
      host.append(frame);
    },
    close() {
      if (frame) frame.remove();
      frame = null;
      key = '';
      showStatus('');
    },
    sid: () => (frame ? frame.dataset.sid : ''),
    // The number of places in the framed page holding unsent input.
    async unsent() {
      const w = workspace();
      try {
        const n = w && w.TellVaneDrafts ? await w.TellVaneDrafts.count() : 0;
        return Number(n) || 0;
      } catch {
        return 0;
      }
    },
    viewTranscript(sid) {
      const w = workspace();
      try {
        if (w && typeof w.viewTranscript === 'function') w.viewTranscript(sid);
      } catch {
        // the frame is gone or elsewhere
      }
    },
    relayout: () => apply(false),
  };
}
