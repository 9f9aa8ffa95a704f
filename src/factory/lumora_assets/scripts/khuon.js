/* Lumora effect — a self-contained canvas effect made from one picture.
 *
 * Load this file in a page, then:
 *   var fx = Lumora['<key>'];
 *   fx.san.then(function () { fx.ve(ctx, t); });          // draw at time t (seconds)
 *   fx.ve(ctx, t, { x: 0, y: 0, w: 540, alpha: 1, k: 1 }); // placement, opacity, stroke size
 *   fx.dat({ kieu: 'laser', luong: 30 });                   // apply a configuration
 *   fx.xuat();                                              // this script with the current configuration
 * Light strokes are meant for a dark background.
 */
(function lumora(g, D) {
  'use strict';

  var DAU = {};
  /*DAU*/

  var TEN_KIEU = {};
  Object.keys(DAU).forEach(function (k) { TEN_KIEU[k] = DAU[k].ten; });

  function macDinh() {
    return {
      kieu: 'sao_choi', mau: '#ffc430', day: 3.6, luong: 20, giu: 10, mo: 1.5, sang: 1, co_dau: 1,
      dai: 4 * 240 / 124, ngan: D.ngan, hien_anh: true
    };
  }

  function so(v, d) {
    var n = Number(v);
    return isFinite(n) ? n : d;
  }

  function mauRGB(s) {
    var m = /^#?([0-9a-fA-F]{6})$/.exec(String(s || ''));
    var hex = m ? m[1] : 'ffc430';
    return [parseInt(hex.slice(0, 2), 16), parseInt(hex.slice(2, 4), 16), parseInt(hex.slice(4, 6), 16)];
  }

  function rgba(c, a) {
    return 'rgba(' + c[0] + ',' + c[1] + ',' + c[2] + ',' + Math.max(0, Math.min(1, a)) + ')';
  }

  // Park–Miller minimal standard generator.
  function taoNgauNhien(seed) {
    var s = seed;
    return function () {
      s = (s * 16807) % 2147483647;
      return s;
    };
  }

  function doDai(pts) {
    var acc = [0];
    for (var i = 1; i < pts.length; i++) {
      var dx = pts[i][0] - pts[i - 1][0], dy = pts[i][1] - pts[i - 1][1];
      acc.push(acc[i - 1] + Math.sqrt(dx * dx + dy * dy));
    }
    return acc;
  }

  var NET = D.duong.map(function (pts) {
    var acc = doDai(pts);
    return { pts: pts, acc: acc, len: acc[acc.length - 1] };
  });

  var fx = { w: D.w, h: D.h, kieu: TEN_KIEU, cfg: null, dai: 0, su: [] };
  var ke = [];  // the planned strokes of the current configuration

  function lapKeHoach() {
    var c = fx.cfg;
    var dai = Math.max(0.001, so(c.dai, 4 * 240 / 124));
    var ngan = so(c.ngan, D.ngan);
    var rand = taoNgauNhien(7);
    var chon = NET.filter(function (n) { return n.len >= ngan; })
      .map(function (n) { return { n: n, r: rand() }; })
      .sort(function (a, b) { return a.r - b.r; })
      .map(function (x) { return { net: x.n, bd: 0, tg: 0, mo: Infinity, sang: 0 }; });
    var lanes = [];
    for (var l = 0; l < Math.max(1, Math.floor(so(c.luong, 20))); l++) lanes.push(0);
    var cuoi = 0;
    chon.forEach(function (s) {
      var best = 0;
      for (var i = 1; i < lanes.length; i++) if (lanes[i] < lanes[best]) best = i;
      s.bd = lanes[best];
      s.tg = s.net.len / 1300;
      lanes[best] += s.tg + 0.12;
      cuoi = Math.max(cuoi, s.bd + s.tg);
    });
    var k = cuoi > 0 ? 0.45 * dai / cuoi : 1;
    chon.forEach(function (s, i) {
      s.bd *= k;
      s.tg *= k;
      s.sang = 0.475 * dai + 0.225 * dai * Math.sqrt(i / chon.length);
    });
    var giu = Math.max(0, Math.floor(so(c.giu, 10)));
    var mo = Math.max(0.001, so(c.mo, 1.5));
    var theoKetThuc = chon.slice().sort(function (a, b) { return (a.bd + a.tg) - (b.bd + b.tg); });
    var o = [];
    theoKetThuc.forEach(function (s) {
      var het = s.bd + s.tg;
      if (giu === 0) {
        s.mo = het;
      } else if (o.length < giu) {
        o.push(s);
      } else {
        var slot = rand() % giu;
        o[slot].mo = het;
        o[slot] = s;
      }
    });
    chon.forEach(function (s) { s.moTrong = mo; });
    fx.dai = dai;
    fx.su = [{ loai: 'laser', tu: 0, keo: 0.45 * dai }, { loai: 'ting', tu: 0.6875 * dai }];
    ke = chon;
  }

  fx.dat = function (c) {
    fx.cfg = Object.assign(macDinh(), fx.cfg || {}, c || {});
    lapKeHoach();
    return fx;
  };
  fx.cfg = Object.assign(macDinh(), D.cfg || {});
  lapKeHoach();

  var anh = null;
  if (typeof Image !== 'undefined') {
    anh = new Image();
    fx.san = new Promise(function (ok) {
      anh.onload = function () { ok(fx); };
      anh.onerror = function () { ok(fx); };
    });
    anh.src = D.anh;
  } else {
    fx.san = Promise.resolve(fx);
  }

  function smooth(x) {
    x = Math.max(0, Math.min(1, x));
    return x * x * (3 - 2 * x);
  }

  // The point at distance d along a stroke, with the direction there.
  function diemTai(net, d) {
    var a = net.acc, p = net.pts, i = 1;
    while (i < a.length - 1 && a[i] < d) i++;
    var seg = a[i] - a[i - 1] || 1, f = Math.max(0, Math.min(1, (d - a[i - 1]) / seg));
    var x = p[i - 1][0] + (p[i][0] - p[i - 1][0]) * f, y = p[i - 1][1] + (p[i][1] - p[i - 1][1]) * f;
    return { x: x, y: y, i: i, goc: Math.atan2(p[i][1] - p[i - 1][1], p[i][0] - p[i - 1][0]) };
  }

  function duongDen(ctx, net, d, X, Y) {
    ctx.beginPath();
    ctx.moveTo(X(net.pts[0][0]), Y(net.pts[0][1]));
    var e = diemTai(net, d);
    for (var i = 1; i < e.i; i++) ctx.lineTo(X(net.pts[i][0]), Y(net.pts[i][1]));
    ctx.lineTo(X(e.x), Y(e.y));
    return e;
  }

  fx.ve = function (ctx, t, o) {
    if (!(t >= 0)) return;
    o = o || {};
    var c = fx.cfg, dai = fx.dai;
    var W = so(o.w, ctx.canvas.width), s = W / D.w;
    var ox = so(o.x, 0), oy = so(o.y, 0), alpha = so(o.alpha, 1);
    var k = so(o.k, Math.max(ctx.canvas.width, ctx.canvas.height) / 1280);
    var X = function (v) { return ox + v * s; }, Y = function (v) { return oy + v * s; };
    var hien = c.hien_anh === false ? 0 : smooth((t - 0.6875 * dai) / (0.15 * dai));
    var mau = mauRGB(c.mau), sang = Math.max(0, so(c.sang, 1)), day = so(c.day, 3.6) * k;
    var dim = 1 - 0.75 * hien;
    ctx.save();
    if (hien > 0 && anh && anh.complete && anh.naturalWidth) {
      ctx.globalAlpha = alpha * hien;
      ctx.drawImage(anh, ox, oy, W, D.h * s);
    }
    ctx.globalAlpha = 1;
    ctx.globalCompositeOperation = 'lighter';
    ctx.lineCap = 'round';
    ctx.lineJoin = 'round';
    var dau = DAU[c.kieu];
    var trang = [Math.round(mau[0] + (255 - mau[0]) * 0.8), Math.round(mau[1] + (255 - mau[1]) * 0.8),
      Math.round(mau[2] + (255 - mau[2]) * 0.8)];
    ke.forEach(function (st) {
      if (t < st.bd) return;
      var net = st.net;
      if (t >= st.sang) {
        var gl = Math.min(1, (t - st.sang) / 0.7);
        var passes = [[day * (3 + 5 * gl * sang), 0.10 * gl * sang, mau], [day * (1.4 + 1.6 * gl * sang), 0.28 * gl * sang, mau],
          [day * (0.5 + 0.4 * gl), 0.35 + 0.55 * gl * Math.min(1, sang), trang]];
        passes.forEach(function (p) {
          duongDen(ctx, net, net.len, X, Y);
          ctx.lineWidth = p[0];
          ctx.strokeStyle = rgba(p[2], p[1] * dim * alpha);
          ctx.stroke();
        });
        return;
      }
      var tien = st.tg > 0 ? Math.min(1, (t - st.bd) / st.tg) : 1;
      var a = 0.35;
      if (t > st.mo) a *= Math.max(0, 1 - (t - st.mo) / st.moTrong);
      if (a <= 0) return;
      var e = duongDen(ctx, net, net.len * tien, X, Y);
      ctx.lineWidth = day;
      ctx.strokeStyle = rgba(mau, a * dim * alpha);
      ctx.stroke();
      if (tien < 1 && dau) {
        ctx.save();
        dau.ve(ctx, {
          x: X(e.x), y: Y(e.y), goc: e.goc, r: day * 2.2 * so(c.co_dau, 1), mau: mau, alpha: alpha * dim, t: t,
          tien: tien, net: net, X: X, Y: Y, diem: function (d) { return diemTai(net, d); }, dai: net.len * tien
        });
        ctx.restore();
      }
    });
    ctx.restore();
  };

  var DAU_FILE = '/* Lumora effect "' + D.ma + '" — saved from its preview. */\n';
  fx.xuat = function () {
    var d = Object.assign({}, D, { cfg: fx.cfg });
    return DAU_FILE + '(' + lumora.toString() + ')(typeof window !== "undefined" ? window : globalThis, ' +
      JSON.stringify(d) + ');\n';
  };

  g.Lumora = g.Lumora || {};
  g.Lumora[D.ma] = fx;
})(typeof window !== 'undefined' ? window : globalThis, /*DU_LIEU*/null);
