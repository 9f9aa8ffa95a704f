// The main page's Media Studio panel: one frame at /app/media?embed=1,
// created the first time the panel opens and kept from then on, so players
// inside it go on playing while the panel is redrawn. The frame says when it
// has loaded with a "tellvane:media-ready" message.
const panel = document.getElementById('media-panel');
const body = document.getElementById('media-panel-body');
const stateLine = document.getElementById('media-panel-state');
let frame = null;

function drawPanel() {
  if (!panel.open) return;
  if (!frame) {
    frame = document.createElement('iframe');
    frame.title = 'Media Studio';
    frame.src = '/app/media?embed=1';
    panel.dataset.ready = '0';
  }
  if (frame.parentNode !== body) body.replaceChildren(frame);
  stateLine.textContent = panel.dataset.ready === '1' ? '· sẵn sàng' : '· đang mở…';
}

window.addEventListener('message', (ev) => {
  if (!frame || ev.source !== frame.contentWindow || ev.origin !== location.origin) return;
  if (!ev.data || ev.data.type !== 'tellvane:media-ready') return;
  panel.dataset.ready = '1';
  drawPanel();
});

panel.addEventListener('toggle', drawPanel);
