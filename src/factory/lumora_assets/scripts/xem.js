// The preview page: plays the effect in a frame, with controls to tune,
// download and copy its configuration.
(function () {
  'use strict';
  var key = document.body.getAttribute('data-lumora');
  var fx = window.Lumora && window.Lumora[key];
  if (!fx) throw new Error('Lumora: không thấy hiệu ứng ' + key);
  var goc = JSON.parse(JSON.stringify(fx.cfg));
  var KHUNG = { '9:16': [1080, 1920], '16:9': [1920, 1080], '1:1': [1080, 1080] };
  var tile = fx.w > fx.h ? '16:9' : fx.h > fx.w ? '9:16' : '1:1';
  var nen = '#000000';

  var css = document.createElement('style');
  css.textContent = [
    'html,body{margin:0;height:100%;background:#111318;color:#e6e6e6;font:14px system-ui,sans-serif}',
    '#lm{display:flex;height:100%}',
    '#san{flex:1;display:flex;flex-direction:column;align-items:center;justify-content:center;min-width:0;padding:12px;box-sizing:border-box}',
    '#cv{max-width:100%;max-height:calc(100% - 56px);background:#000;box-shadow:0 0 0 1px #333}',
    '#thanh{display:flex;gap:8px;align-items:center;width:100%;max-width:900px;margin-top:10px}',
    '#thanh input[type=range]{flex:1}',
    '#ben{width:320px;flex:none;overflow:auto;background:#1a1d24;padding:12px;box-sizing:border-box}',
    '#ben label{display:flex;justify-content:space-between;gap:8px;margin:6px 0;align-items:center}',
    '#ben input[type=range]{width:130px}',
    'button{background:#2b3140;color:#eee;border:1px solid #444;border-radius:4px;padding:4px 10px;cursor:pointer}',
    'textarea{width:100%;height:160px;background:#0d0f13;color:#9fd;border:1px solid #333;font:12px monospace}'
  ].join('\n');
  document.head.appendChild(css);

  var root = document.createElement('div');
  root.id = 'lm';
  root.innerHTML = '<div id="san"><canvas id="cv"></canvas><div id="thanh">' +
    '<button id="chay">❚❚</button><input id="tua" type="range" min="0" step="0.01" value="0">' +
    '<span id="gio">0.00 s</span><label><input id="lap" type="checkbox" checked> Lặp</label></div></div>' +
    '<div id="ben"><h3>Lumora — <span id="ma"></span></h3><div id="dk"></div>' +
    '<p><button id="tai">Tải .js</button> <button id="chep">Chép cấu hình</button> ' +
    '<button id="goc">Mặc định</button></p><textarea id="json" readonly></textarea></div>';
  document.body.appendChild(root);
  var $ = function (id) { return document.getElementById(id); };
  $('ma').textContent = key;
  var cv = $('cv'), ctx = cv.getContext('2d');

  var t = 0, chay = true, truoc = null;

  function dai() { return fx.dai + 1.5; }

  function veKhung() {
    var k = KHUNG[tile];
    if (cv.width !== k[0] || cv.height !== k[1]) { cv.width = k[0]; cv.height = k[1]; }
    ctx.globalCompositeOperation = 'source-over';
    ctx.globalAlpha = 1;
    ctx.fillStyle = nen;
    ctx.fillRect(0, 0, cv.width, cv.height);
    var s = Math.min(0.88 * cv.width / fx.w, 0.88 * cv.height / fx.h);
    var w = fx.w * s, h = fx.h * s;
    fx.ve(ctx, t, { x: (cv.width - w) / 2, y: (cv.height - h) / 2, w: w });
    $('tua').max = String(dai());
    $('tua').value = String(t);
    $('gio').textContent = t.toFixed(2) + ' s';
  }

  function nhip(now) {
    if (chay) {
      if (truoc !== null) t += (now - truoc) / 1000;
      if (t > dai()) {
        if ($('lap').checked) { t = 0; } else { t = dai(); datChay(false); }
      }
    }
    truoc = now;
    veKhung();
    requestAnimationFrame(nhip);
  }

  function datChay(v) {
    chay = v;
    $('chay').textContent = v ? '❚❚' : '▶';
  }

  function hienJSON() { $('json').value = JSON.stringify(fx.cfg, null, 2); }

  function doi(c) {
    fx.dat(c);
    t = 0;
    hienJSON();
    veKhung();
  }

  var DK = [
    ['day', 'Độ dày nét', 0.5, 12, 0.1], ['luong', 'Số nét cùng chạy', 1, 80, 1], ['giu', 'Số nét giữ sáng', 0, 60, 1],
    ['mo', 'Thời gian mờ (s)', 0.1, 8, 0.1], ['sang', 'Độ sáng', 0, 2.5, 0.05], ['co_dau', 'Cỡ đầu', 0.2, 3, 0.05],
    ['dai', 'Độ dài (s)', 2, 30, 0.1], ['ngan', 'Bỏ nét ngắn hơn (px)', 0, 300, 1]
  ];
  var dk = $('dk');
  function nhan(text, el) {
    var l = document.createElement('label');
    l.appendChild(document.createTextNode(text));
    l.appendChild(el);
    dk.appendChild(l);
    return el;
  }
  var kieu = document.createElement('select');
  Object.keys(fx.kieu).concat(['khong']).forEach(function (k) {
    var o = document.createElement('option');
    o.value = k;
    o.textContent = k === 'khong' ? 'Không' : fx.kieu[k];
    kieu.appendChild(o);
  });
  nhan('Kiểu đầu', kieu).addEventListener('change', function () { doi({ kieu: kieu.value }); });
  var mau = document.createElement('input');
  mau.type = 'color';
  nhan('Màu sáng', mau).addEventListener('input', function () { doi({ mau: mau.value }); });
  var o_tile = document.createElement('select');
  Object.keys(KHUNG).forEach(function (k) {
    var o = document.createElement('option');
    o.value = o.textContent = k;
    o_tile.appendChild(o);
  });
  nhan('Khung', o_tile).addEventListener('change', function () { tile = o_tile.value; doi({}); });
  var o_nen = document.createElement('input');
  o_nen.type = 'color';
  o_nen.value = nen;
  nhan('Nền', o_nen).addEventListener('input', function () { nen = o_nen.value; doi({}); });
  var truot = {};
  DK.forEach(function (d) {
    var r = document.createElement('input');
    r.type = 'range';
    r.min = d[2]; r.max = d[3]; r.step = d[4];
    var v = document.createElement('span');
    var box = document.createElement('span');
    box.appendChild(r);
    box.appendChild(v);
    nhan(d[1], box);
    r.addEventListener('input', function () { v.textContent = r.value; var c = {}; c[d[0]] = Number(r.value); doi(c); });
    truot[d[0]] = [r, v];
  });
  var hien = document.createElement('input');
  hien.type = 'checkbox';
  nhan('Hiện ảnh cuối', hien).addEventListener('change', function () { doi({ hien_anh: hien.checked }); });

  function napDieuKhien() {
    kieu.value = fx.cfg.kieu;
    var m = /^#?([0-9a-fA-F]{6})$/.exec(String(fx.cfg.mau || ''));
    mau.value = '#' + (m ? m[1] : 'ffc430').toLowerCase();
    o_tile.value = tile;
    Object.keys(truot).forEach(function (k) {
      truot[k][0].value = fx.cfg[k];
      truot[k][1].textContent = String(fx.cfg[k]);
    });
    hien.checked = fx.cfg.hien_anh !== false;
  }

  $('chay').addEventListener('click', function () { datChay(!chay); });
  $('tua').addEventListener('input', function () { t = Number($('tua').value); datChay(false); veKhung(); });
  document.addEventListener('keydown', function (e) {
    if (e.code === 'Space' && e.target.tagName !== 'TEXTAREA') { e.preventDefault(); datChay(!chay); }
  });
  $('tai').addEventListener('click', function () {
    var url = URL.createObjectURL(new Blob([fx.xuat()], { type: 'text/javascript' }));
    var a = document.createElement('a');
    a.href = url;
    a.download = key + '-lumora.js';
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(function () { URL.revokeObjectURL(url); }, 1000);
  });
  $('chep').addEventListener('click', function () {
    var text = JSON.stringify(fx.cfg, null, 2);
    var xong = function () {
      $('chep').textContent = 'Đã chép ✓';
      setTimeout(function () { $('chep').textContent = 'Chép cấu hình'; }, 1500);
    };
    var cu = function () {
      $('json').select();
      document.execCommand('copy');
      xong();
    };
    if (navigator.clipboard && navigator.clipboard.writeText) navigator.clipboard.writeText(text).then(xong, cu);
    else cu();
  });
  $('goc').addEventListener('click', function () {
    fx.cfg = null;
    doi(goc);
    napDieuKhien();
  });

  window.seek = function (giay) {
    t = Math.max(0, Number(giay) || 0);
    datChay(false);
    veKhung();
  };

  napDieuKhien();
  hienJSON();
  fx.san.then(function () { veKhung(); });
  requestAnimationFrame(nhip);
})();
