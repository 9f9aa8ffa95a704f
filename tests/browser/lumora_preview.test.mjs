// The Lumora generator's preview page and effect script in Chromium: the
// effect registered under its key, the picture decoded, a seek into the
// reveal drawing the picture, the saved script standing on its own.
import { execFileSync } from 'node:child_process';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { launchBrowser, watchPage } from './harness.mjs';

const PYTHON = '/usr/bin/python3';
const SCRIPTS = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../src/factory/lumora_assets/scripts');

let browser;
let dir;
let result;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tv-lumora-'));
  const pic = path.join(dir, 'khung.png');
  // A white 200×100 picture with a black frame and a cross.
  execFileSync(PYTHON, ['-c', [
    'import sys, cv2, numpy as np',
    'img = np.full((100, 200, 3), 255, np.uint8)',
    'cv2.rectangle(img, (20, 20), (180, 80), (0, 0, 0), 2)',
    'cv2.line(img, (20, 20), (90, 80), (0, 0, 0), 2)',
    'cv2.imwrite(sys.argv[1], img)',
  ].join('\n'), pic]);
  const out = execFileSync(PYTHON, [path.join(SCRIPTS, 'lumora.py'), pic, path.join(dir, 'hieu-ung.js'),
    '--ma', 'thu_nghiem'], { env: { ...process.env, PYTHONIOENCODING: 'utf-8' } });
  result = JSON.parse(out.toString());
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

async function openPreview() {
  const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  const problems = watchPage(page);
  await page.goto('file://' + result.xem);
  return { page, problems };
}

// One pixel of the preview's canvas.
function pixel(page, x, y) {
  return page.evaluate(([px, py]) => Array.from(document.getElementById('cv').getContext('2d').getImageData(px, py, 1, 1).data), [x, y]);
}

test('the preview registers the effect and seeks into the reveal', async () => {
  const { page, problems } = await openPreview();
  assert.equal(result.xem, path.join(dir, 'hieu-ung-xem.html'));
  assert.match(await page.title(), /thu_nghiem/);
  assert.equal(await page.getAttribute('body', 'data-lumora'), 'thu_nghiem');
  const fx = await page.evaluate(async () => {
    const e = window.Lumora.thu_nghiem;
    await e.san;
    return { w: e.w, h: e.h, dai: e.dai, kieu: e.kieu, su: e.su.length, fns: [typeof e.ve, typeof e.dat, typeof e.xuat] };
  });
  assert.deepEqual([fx.w, fx.h], [200, 100]);
  assert.ok(Math.abs(fx.dai - 4 * 240 / 124) < 1e-9, String(fx.dai));
  assert.deepEqual(Object.keys(fx.kieu), ['giot', 'sao_choi', 'tia_lua', 'sao', 'laser', 'cau', 'dom_dom']);
  assert.equal(fx.kieu.sao_choi, 'Sao chổi đuôi dài');
  assert.equal(fx.su, 2);
  assert.deepEqual(fx.fns, ['function', 'function', 'function']);
  // A landscape picture gets the 16:9 frame; it sits centred at 88 %.
  assert.deepEqual(await page.evaluate(() => [document.getElementById('cv').width, document.getElementById('cv').height]), [1920, 1080]);

  // Early on the picture is hidden: the white middle of it is still dark.
  await page.evaluate((t) => window.seek(t), 0.2 * fx.dai);
  const early = await pixel(page, 960, 540);
  assert.ok(early[0] < 80 && early[1] < 80 && early[2] < 80, `early ${early}`);
  // Past the reveal the picture is drawn: white inside, black frame outside it.
  await page.evaluate((t) => window.seek(t), 0.9 * fx.dai);
  const late = await pixel(page, 960, 540);
  assert.ok(late[0] > 200 && late[1] > 200 && late[2] > 200, `late ${late}`);
  const outside = await pixel(page, 40, 40);
  assert.ok(outside[0] < 20 && outside[1] < 20 && outside[2] < 20, `outside ${outside}`);
  // Seeking paused the loop: the time stays where it was put.
  const shown = await page.textContent('#gio');
  // Frames drawn after the seek: a running loop would have moved the time.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(r)))));
  assert.equal(await page.textContent('#gio'), shown);
  assert.equal(shown, (0.9 * fx.dai).toFixed(2) + ' s');

  // Running strokes are drawn in the light colour at the start.
  const lit = await page.evaluate(() => {
    const e = window.Lumora.thu_nghiem;
    const c = document.createElement('canvas');
    c.width = 400; c.height = 200;
    const ctx = c.getContext('2d');
    ctx.fillStyle = '#000'; ctx.fillRect(0, 0, 400, 200);
    e.ve(ctx, 0.3 * e.dai, { x: 0, y: 0, w: 400 });
    const d = ctx.getImageData(0, 0, 400, 200).data;
    let n = 0;
    for (let i = 0; i < d.length; i += 4) if (d[i] > 40) n++;
    return n;
  });
  assert.ok(lit > 100, `lit pixels ${lit}`);

  await page.click('#chep');
  assert.equal(await page.textContent('#chep'), 'Đã chép ✓');
  assert.deepEqual(problems, []);
  await page.close();
});

test('the saved script stands on its own with the tuned configuration', async () => {
  const { page, problems } = await openPreview();
  const source = await page.evaluate(() => {
    const e = window.Lumora.thu_nghiem;
    e.dat({ kieu: 'laser', luong: 3, dai: 6 });
    return e.xuat();
  });
  const downloaded = page.waitForEvent('download');
  await page.click('#tai');
  const download = await downloaded;
  assert.equal(download.suggestedFilename(), 'thu_nghiem-lumora.js');
  await page.close();

  const bare = await browser.newPage();
  const bareProblems = watchPage(bare);
  await bare.setContent('<!doctype html><body><canvas id="c" width="200" height="100"></canvas></body>');
  await bare.addScriptTag({ content: source });
  const got = await bare.evaluate(async () => {
    const e = window.Lumora.thu_nghiem;
    await e.san;
    const ctx = document.getElementById('c').getContext('2d');
    e.ve(ctx, 5.9);
    const d = ctx.getImageData(100, 50, 1, 1).data;
    return { kieu: e.cfg.kieu, luong: e.cfg.luong, dai: e.dai, centre: Array.from(d) };
  });
  assert.deepEqual([got.kieu, got.luong, got.dai], ['laser', 3, 6]);
  assert.ok(got.centre[0] > 200, `centre ${got.centre}`);
  assert.deepEqual(problems, []);
  assert.deepEqual(bareProblems, []);
  await bare.close();
});
