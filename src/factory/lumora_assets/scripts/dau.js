  // Head styles: each draws at the front of a running stroke. p holds the
  // front (x, y), its direction goc, the size r, the colour mau, the opacity
  // alpha, the time t, the distance drawn so far (dai) and diem(d), a point
  // of the stroke at distance d.
  function chamSang(ctx, x, y, r, mau, a) {
    var gr = ctx.createRadialGradient(x, y, 0, x, y, Math.max(0.01, r));
    gr.addColorStop(0, 'rgba(255,255,255,' + a + ')');
    gr.addColorStop(0.35, 'rgba(' + mau[0] + ',' + mau[1] + ',' + mau[2] + ',' + a * 0.8 + ')');
    gr.addColorStop(1, 'rgba(' + mau[0] + ',' + mau[1] + ',' + mau[2] + ',0)');
    ctx.fillStyle = gr;
    ctx.beginPath();
    ctx.arc(x, y, Math.max(0.01, r), 0, Math.PI * 2);
    ctx.fill();
  }

  function bam(n) {
    var x = Math.sin(n * 12.9898) * 43758.5453;
    return x - Math.floor(x);
  }

  DAU.giot = {
    ten: 'Giọt nước',
    ve: function (ctx, p) {
      chamSang(ctx, p.x, p.y, p.r * 1.6, p.mau, p.alpha);
      for (var i = 1; i <= 6; i++) {
        var q = p.diem(Math.max(0, p.dai - i * p.r * 1.2));
        chamSang(ctx, p.X(q.x), p.Y(q.y), p.r * (1 - i / 7), p.mau, p.alpha * (1 - i / 7));
      }
    }
  };

  DAU.sao_choi = {
    ten: 'Sao chổi đuôi dài',
    ve: function (ctx, p) {
      var n = 24, span = p.r * 14;
      ctx.lineCap = 'round';
      for (var i = n; i > 0; i--) {
        var a = p.diem(Math.max(0, p.dai - span * i / n)), b = p.diem(Math.max(0, p.dai - span * (i - 1) / n));
        ctx.beginPath();
        ctx.moveTo(p.X(a.x), p.Y(a.y));
        ctx.lineTo(p.X(b.x), p.Y(b.y));
        ctx.lineWidth = p.r * 1.2 * (1 - i / (n + 1));
        ctx.strokeStyle = 'rgba(' + p.mau[0] + ',' + p.mau[1] + ',' + p.mau[2] + ',' + p.alpha * (1 - i / n) * 0.8 + ')';
        ctx.stroke();
      }
      chamSang(ctx, p.x, p.y, p.r * 2, p.mau, p.alpha);
    }
  };

  DAU.tia_lua = {
    ten: 'Tia lửa bắn',
    ve: function (ctx, p) {
      chamSang(ctx, p.x, p.y, p.r * 1.5, p.mau, p.alpha);
      for (var i = 0; i < 10; i++) {
        var life = (p.t * 3 + bam(i + 1)) % 1;
        var ang = p.goc + Math.PI + (bam(i + 7) - 0.5) * 2.2;
        var dist = life * p.r * 6;
        var x = p.x + Math.cos(ang) * dist, y = p.y + Math.sin(ang) * dist + life * life * p.r * 5;
        chamSang(ctx, x, y, p.r * 0.45 * (1 - life), p.mau, p.alpha * (1 - life));
      }
    }
  };

  DAU.sao = {
    ten: 'Ngôi sao lấp lánh',
    ve: function (ctx, p) {
      var quay = p.t * 2.5;
      ctx.strokeStyle = 'rgba(255,255,255,' + p.alpha * 0.9 + ')';
      for (var i = 0; i < 8; i++) {
        var ang = quay + i * Math.PI / 4, len = p.r * (i % 2 ? 2.2 : 4);
        ctx.lineWidth = Math.max(0.5, p.r * 0.25);
        ctx.beginPath();
        ctx.moveTo(p.x, p.y);
        ctx.lineTo(p.x + Math.cos(ang) * len, p.y + Math.sin(ang) * len);
        ctx.stroke();
      }
      chamSang(ctx, p.x, p.y, p.r * 1.8, p.mau, p.alpha);
    }
  };

  DAU.laser = {
    ten: 'Tia laser + loé ống kính',
    ve: function (ctx, p) {
      var len = p.r * 10;
      ctx.strokeStyle = 'rgba(255,255,255,' + p.alpha * 0.8 + ')';
      ctx.lineWidth = Math.max(0.5, p.r * 0.3);
      ctx.beginPath();
      ctx.moveTo(p.x - len, p.y);
      ctx.lineTo(p.x + len, p.y);
      ctx.stroke();
      ctx.strokeStyle = 'rgba(' + p.mau[0] + ',' + p.mau[1] + ',' + p.mau[2] + ',' + p.alpha * 0.5 + ')';
      ctx.lineWidth = Math.max(0.5, p.r * 0.15);
      ctx.beginPath();
      ctx.arc(p.x, p.y, p.r * 3, 0, Math.PI * 2);
      ctx.stroke();
      chamSang(ctx, p.x, p.y, p.r * 2.4, p.mau, p.alpha);
    }
  };

  DAU.cau = {
    ten: 'Quả cầu năng lượng',
    ve: function (ctx, p) {
      chamSang(ctx, p.x, p.y, p.r * 2.2, p.mau, p.alpha);
      for (var i = 0; i < 3; i++) {
        var ph = (p.t * 1.5 + i / 3) % 1;
        ctx.strokeStyle = 'rgba(' + p.mau[0] + ',' + p.mau[1] + ',' + p.mau[2] + ',' + p.alpha * (1 - ph) * 0.7 + ')';
        ctx.lineWidth = Math.max(0.5, p.r * 0.2);
        ctx.beginPath();
        ctx.arc(p.x, p.y, p.r * (1.5 + ph * 3), 0, Math.PI * 2);
        ctx.stroke();
      }
    }
  };

  DAU.dom_dom = {
    ten: 'Đàn đom đóm',
    ve: function (ctx, p) {
      for (var i = 0; i < 12; i++) {
        var q = p.diem(Math.max(0, p.dai - bam(i + 3) * p.r * 16));
        var blink = 0.5 + 0.5 * Math.sin(p.t * 9 + i * 1.7);
        var dx = (bam(i + 11) - 0.5) * p.r * 4, dy = (bam(i + 17) - 0.5) * p.r * 4;
        chamSang(ctx, p.X(q.x) + dx, p.Y(q.y) + dy, p.r * 0.7, p.mau, p.alpha * blink);
      }
      chamSang(ctx, p.x, p.y, p.r * 1.2, p.mau, p.alpha);
    }
  };
