// The capture editor: the last capture on a canvas, with crop, blur,
// pixelate, arrows, rectangles and text, undo, copy and save.
const TOOLS = {
  crop: { key: 'c', hint: 'Kéo chọn vùng muốn giữ' },
  blur: { key: 'b', hint: 'Kéo vùng cần làm nhoè' },
  pixelate: { key: 'p', hint: 'Kéo vùng cần mờ ô' },
  arrow: { key: 'a', hint: 'Kéo từ gốc tới đầu mũi tên' },
  rect: { key: 'r', hint: 'Kéo để vẽ ô vuông' },
  text: { key: 't', hint: 'Bấm để đặt chữ' },
};
const UNDO_STEPS = 20;
const MIN_DRAG = 4;

const image = document.getElementById('image');
const overlay = document.getElementById('overlay');
const ctx = image.getContext('2d');
const octx = overlay.getContext('2d');
const colour = document.getElementById('colour');
const msg = document.getElementById('msg');
let tool = 'arrow';
let undo = [];
let drag = null;
let loaded = false;

const lineWidth = () => Math.max(3, Math.round(image.width / 400));

function flash(text) {
  msg.textContent = text;
  setTimeout(() => { if (msg.textContent === text) msg.textContent = ''; }, 2500);
}

function choose(name) {
  tool = name;
  for (const b of document.querySelectorAll('[data-tool]')) b.classList.toggle('on', b.dataset.tool === name);
  document.getElementById('hint').textContent = TOOLS[name].hint;
}

function resize(w, h) {
  image.width = overlay.width = w;
  image.height = overlay.height = h;
}

function remember() {
  undo.push(ctx.getImageData(0, 0, image.width, image.height));
  if (undo.length > UNDO_STEPS) undo.shift();
}

function undoStep() {
  const last = undo.pop();
  if (!last) return;
  resize(last.width, last.height);
  ctx.putImageData(last, 0, 0);
}

// The pointer's position in image pixels.
function at(ev) {
  const r = overlay.getBoundingClientRect();
  return { x: ((ev.clientX - r.left) * overlay.width) / r.width, y: ((ev.clientY - r.top) * overlay.height) / r.height };
}

function box(a, b) {
  return { x: Math.round(Math.min(a.x, b.x)), y: Math.round(Math.min(a.y, b.y)),
    w: Math.round(Math.abs(a.x - b.x)), h: Math.round(Math.abs(a.y - b.y)) };
}

function arrow(c, from, to) {
  const w = lineWidth();
  const head = 5 * w;
  const angle = Math.atan2(to.y - from.y, to.x - from.x);
  c.strokeStyle = c.fillStyle = colour.value;
  c.lineWidth = w;
  c.lineCap = 'round';
  c.beginPath();
  c.moveTo(from.x, from.y);
  c.lineTo(to.x, to.y);
  c.stroke();
  c.beginPath();
  c.moveTo(to.x, to.y);
  c.lineTo(to.x - head * Math.cos(angle - 0.45), to.y - head * Math.sin(angle - 0.45));
  c.lineTo(to.x - head * Math.cos(angle + 0.45), to.y - head * Math.sin(angle + 0.45));
  c.closePath();
  c.fill();
}

function preview(a, b) {
  octx.clearRect(0, 0, overlay.width, overlay.height);
  if (tool === 'arrow') return arrow(octx, a, b);
  const r = box(a, b);
  if (tool === 'crop') {
    octx.fillStyle = 'rgba(0,0,0,0.5)';
    octx.fillRect(0, 0, overlay.width, overlay.height);
    octx.clearRect(r.x, r.y, r.w, r.h);
  }
  octx.setLineDash([6, 4]);
  octx.strokeStyle = '#fff';
  octx.lineWidth = 1;
  octx.strokeRect(r.x, r.y, r.w, r.h);
  octx.setLineDash([]);
}

function apply(a, b) {
  octx.clearRect(0, 0, overlay.width, overlay.height);
  if (tool === 'arrow') {
    remember();
    arrow(ctx, a, b);
    return;
  }
  const r = box(a, b);
  if (r.w < MIN_DRAG || r.h < MIN_DRAG) return;
  remember();
  if (tool === 'rect') {
    ctx.strokeStyle = colour.value;
    ctx.lineWidth = lineWidth();
    ctx.strokeRect(r.x, r.y, r.w, r.h);
  } else if (tool === 'crop') {
    const kept = ctx.getImageData(r.x, r.y, r.w, r.h);
    resize(r.w, r.h);
    ctx.putImageData(kept, 0, 0);
  } else if (tool === 'blur') {
    const radius = Math.max(6, Math.round(Math.min(r.w, r.h) / 12));
    const copy = new OffscreenCanvas(r.w, r.h);
    copy.getContext('2d').drawImage(image, r.x, r.y, r.w, r.h, 0, 0, r.w, r.h);
    ctx.save();
    ctx.beginPath();
    ctx.rect(r.x, r.y, r.w, r.h);
    ctx.clip();
    ctx.filter = `blur(${radius}px)`;
    ctx.drawImage(copy, r.x, r.y);
    ctx.restore();
  } else if (tool === 'pixelate') {
    const small = new OffscreenCanvas(Math.max(1, Math.round(r.w / 16)), Math.max(1, Math.round(r.h / 16)));
    const s = small.getContext('2d');
    s.drawImage(image, r.x, r.y, r.w, r.h, 0, 0, small.width, small.height);
    ctx.imageSmoothingEnabled = false;
    ctx.drawImage(small, 0, 0, small.width, small.height, r.x, r.y, r.w, r.h);
    ctx.imageSmoothingEnabled = true;
  }
}

function placeText(p) {
  const size = Math.max(18, Math.round(image.width / 50));
  const scale = overlay.getBoundingClientRect().width / overlay.width;
  const input = document.createElement('input');
  input.id = 'text-input';
  Object.assign(input.style, { left: `${p.x * scale}px`, top: `${(p.y - size) * scale}px`, fontSize: `${size * scale}px`, color: colour.value });
  document.getElementById('stage').appendChild(input);
  input.focus();
  let done = false;
  const commit = (keep) => {
    if (done) return;
    done = true;
    const text = input.value;
    input.remove();
    if (!keep || !text) return;
    remember();
    ctx.font = `bold ${size}px sans-serif`;
    ctx.lineWidth = Math.max(2, Math.round(size / 8));
    ctx.strokeStyle = '#fff';
    ctx.strokeText(text, p.x, p.y);
    ctx.fillStyle = colour.value;
    ctx.fillText(text, p.x, p.y);
  };
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') commit(true);
    if (e.key === 'Escape') commit(false);
  });
  input.addEventListener('blur', () => commit(true));
}

overlay.addEventListener('pointerdown', (ev) => {
  if (!loaded) return;
  if (tool === 'text') {
    ev.preventDefault();
    placeText(at(ev));
    return;
  }
  drag = at(ev);
  overlay.setPointerCapture(ev.pointerId);
});
overlay.addEventListener('pointermove', (ev) => { if (drag) preview(drag, at(ev)); });
overlay.addEventListener('pointerup', (ev) => {
  if (!drag) return;
  const from = drag;
  drag = null;
  apply(from, at(ev));
});

for (const b of document.querySelectorAll('[data-tool]')) b.addEventListener('click', () => choose(b.dataset.tool));
document.getElementById('undo').addEventListener('click', undoStep);
document.addEventListener('keydown', (e) => {
  if (e.target instanceof HTMLInputElement && e.target.type !== 'color') return;
  if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'z') {
    e.preventDefault();
    undoStep();
    return;
  }
  for (const [name, t] of Object.entries(TOOLS)) if (!e.ctrlKey && !e.metaKey && e.key === t.key) choose(name);
});

const png = () => new Promise((r) => image.toBlob(r, 'image/png'));

document.getElementById('copy').addEventListener('click', async () => {
  try {
    await navigator.clipboard.write([new ClipboardItem({ 'image/png': await png() })]);
    flash('✓ Đã chép ảnh');
  } catch {
    flash('Không chép được');
  }
});
document.getElementById('save').addEventListener('click', async () => {
  const url = URL.createObjectURL(await png());
  const a = document.createElement('a');
  a.href = url;
  a.download = `tellvane-capture-${Date.now()}.png`;
  a.click();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
  flash('✓ Đã lưu');
});

(async () => {
  choose('arrow');
  const { tellvaneCapture } = await chrome.storage.session.get('tellvaneCapture');
  if (!tellvaneCapture) {
    msg.textContent = 'Không có ảnh — hãy chụp lại.';
    return;
  }
  const img = new Image();
  img.src = tellvaneCapture;
  await img.decode();
  resize(img.naturalWidth, img.naturalHeight);
  ctx.drawImage(img, 0, 0);
  loaded = true;
  document.body.dataset.loaded = 'true';
})();
