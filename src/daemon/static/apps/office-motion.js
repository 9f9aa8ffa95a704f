// The scene's movement: the room's size and desk places, the walkable
// floor with its routes, and the interaction queue (admission, scheduling
// and the phases of each interaction). Plain numbers only: the world reads
// the figures' poses from here and draws them.

export const KINDS = new Set([
  'queued', 'dispatching', 'accepted', 'help_requested', 'awaiting_result', 'attention', 'submitted',
  'review_dispatching', 'review_started', 'review_waiting', 'completed', 'review_accepted', 'changes_requested',
  'failed', 'cancelled', 'session_message', 'session_response', 'session_exchange_failed', 'zalo_received',
]);
const DESK_KINDS = new Set(['queued', 'dispatching', 'review_dispatching', 'zalo_received', 'attention', 'awaiting_result',
  'review_waiting', 'failed', 'session_exchange_failed']);
const MEETING_KINDS = new Set(['help_requested', 'submitted', 'review_dispatching', 'review_started', 'review_waiting',
  'changes_requested']);
const DOWN_STATUSES = new Set(['failed', 'orphaned', 'exited']);

export const DESK_STEP_X = 4.25;
export const DESK_STEP_Z = 3.9;
export const MAX_RUNNING = 2;
export const MAX_WAITING = 32;
export const MAX_AGE_S = 60;
export const WALK_SPEED = 2.5;
export const GRID = 0.32;
export const MAX_VISITED = 7000;

// Room and desk places for n desks plus the empty one.
export function roomLayout(n) {
  const c = n + 1;
  const columns = Math.min(4, Math.max(2, c));
  const rows = Math.ceil(c / columns);
  const width = Math.max(14, columns * DESK_STEP_X + 4);
  const depth = rows * DESK_STEP_Z + 11.7;
  const places = [];
  for (let k = 0; k < c; k++) {
    const col = k % columns;
    const row = Math.floor(k / columns);
    places.push({ x: (col - (columns - 1) / 2) * DESK_STEP_X, z: -depth / 2 + 5.9 + row * DESK_STEP_Z });
  }
  return { columns, rows, width, depth, places };
}

// A point of a frame at (x, z) turned by `rot` (radians about the up axis):
// local x is sideways, local z forward.
export function toWorld(frame, lx, lz) {
  const c = Math.cos(frame.rot || 0);
  const s = Math.sin(frame.rot || 0);
  return { x: frame.x + lx * c + lz * s, z: frame.z - lx * s + lz * c };
}

// An obstacle: a rectangle of half sizes hx, hz around (x, z), turned by rot.
export const rect = (x, z, hx, hz, rot = 0, tag = '') => ({ x, z, hx: hx + 0.25, hz: hz + 0.25, rot, tag });

const inRect = (o, x, z) => {
  const c = Math.cos(o.rot);
  const s = Math.sin(o.rot);
  const dx = x - o.x;
  const dz = z - o.z;
  const lx = dx * c - dz * s;
  const lz = dx * s + dz * c;
  return Math.abs(lx) <= o.hx && Math.abs(lz) <= o.hz;
};

// The desk's own obstacle (desk, chair and figure together) in its frame.
export function deskObstacle(desk, tag) {
  const k = desk.scale || 1;
  const front = 1.07 * k;
  const back = 0.52 * k;
  const mid = toWorld(desk, 0, (front - back) / 2);
  return rect(mid.x, mid.z, 1.55 * k, (front + back) / 2, desk.rot || 0, tag);
}

export class Floor {
  constructor({ width, depth, obstacles = [] }) {
    this.minX = -width / 2 + 0.55;
    this.maxX = width / 2 - 0.55;
    this.minZ = -depth / 2 + 3.7;
    this.maxZ = depth / 2 - 0.55;
    this.obstacles = obstacles;
    this.visited = 0;
  }

  free(x, z, ignore) {
    if (x < this.minX || x > this.maxX || z < this.minZ || z > this.maxZ) return false;
    for (const o of this.obstacles) if (!(ignore && ignore.has(o.tag)) && inRect(o, x, z)) return false;
    return true;
  }

  clear(a, b, ignore) {
    const len = Math.hypot(b.x - a.x, b.z - a.z);
    const n = Math.max(1, Math.ceil(len / 0.15));
    for (let i = 0; i <= n; i++) {
      const t = i / n;
      if (!this.free(a.x + (b.x - a.x) * t, a.z + (b.z - a.z) * t, ignore)) return false;
    }
    return true;
  }

  // A route from a to b as points (a first, b last), or null.
  route(a, b, ignore) {
    if (this.clear(a, b, ignore)) return [a, b];
    const cols = Math.ceil((this.maxX - this.minX) / GRID) + 1;
    const rows = Math.ceil((this.maxZ - this.minZ) / GRID) + 1;
    const cell = (p) => ({ i: Math.round((p.x - this.minX) / GRID), j: Math.round((p.z - this.minZ) / GRID) });
    const at = (i, j) => ({ x: this.minX + i * GRID, z: this.minZ + j * GRID });
    const snap = (p) => {
      const c = cell(p);
      let best = null;
      for (let di = -4; di <= 4; di++) {
        for (let dj = -4; dj <= 4; dj++) {
          const i = c.i + di;
          const j = c.j + dj;
          if (i < 0 || j < 0 || i >= cols || j >= rows) continue;
          const q = at(i, j);
          if (!this.free(q.x, q.z, ignore) || !this.clear(p, q, ignore)) continue;
          const d = Math.hypot(q.x - p.x, q.z - p.z);
          if (!best || d < best.d) best = { i, j, d };
        }
      }
      return best;
    };
    const s = snap(a);
    const g = snap(b);
    this.visited = 0;
    if (!s || !g) return null;
    const key = (i, j) => j * cols + i;
    const open = [{ i: s.i, j: s.j, g: 0, f: Math.abs(s.i - g.i) + Math.abs(s.j - g.j) }];
    const cost = new Map([[key(s.i, s.j), 0]]);
    const from = new Map();
    const closed = new Set();
    let found = false;
    while (open.length) {
      let bi = 0;
      for (let k = 1; k < open.length; k++) if (open[k].f < open[bi].f) bi = k;
      const cur = open.splice(bi, 1)[0];
      const ck = key(cur.i, cur.j);
      if (closed.has(ck)) continue;
      closed.add(ck);
      this.visited += 1;
      if (cur.i === g.i && cur.j === g.j) {
        found = true;
        break;
      }
      if (this.visited >= MAX_VISITED) break;
      for (const [di, dj] of [[1, 0], [-1, 0], [0, 1], [0, -1]]) {
        const i = cur.i + di;
        const j = cur.j + dj;
        if (i < 0 || j < 0 || i >= cols || j >= rows) continue;
        const nk = key(i, j);
        if (closed.has(nk)) continue;
        const q = at(i, j);
        if (!this.free(q.x, q.z, ignore)) continue;
        const ng = cur.g + 1;
        if (cost.has(nk) && cost.get(nk) <= ng) continue;
        cost.set(nk, ng);
        from.set(nk, ck);
        open.push({ i, j, g: ng, f: ng + Math.abs(i - g.i) + Math.abs(j - g.j) });
      }
    }
    if (!found) return null;
    const cells = [];
    for (let k = key(g.i, g.j); k !== undefined; k = from.get(k)) cells.push(at(k % cols, Math.floor(k / cols)));
    cells.reverse();
    const pts = [a, ...cells, b];
    // Shortened: from each point straight to the farthest point in sight.
    const out = [pts[0]];
    for (let i = 0; i < pts.length - 1;) {
      let j = pts.length - 1;
      while (j > i + 1 && !this.clear(pts[i], pts[j], ignore)) j -= 1;
      out.push(pts[j]);
      i = j;
    }
    return out;
  }
}

export const pathLength = (pts) => pts.reduce((sum, p, i) => (i ? sum + Math.hypot(p.x - pts[i - 1].x, p.z - pts[i - 1].z) : 0), 0);

// The point at distance d along a route.
export function alongPath(pts, d) {
  for (let i = 1; i < pts.length; i++) {
    const seg = Math.hypot(pts[i].x - pts[i - 1].x, pts[i].z - pts[i - 1].z);
    if (d <= seg || i === pts.length - 1) {
      const t = seg ? Math.min(1, Math.max(0, d / seg)) : 1;
      return { x: pts[i - 1].x + (pts[i].x - pts[i - 1].x) * t, z: pts[i - 1].z + (pts[i].z - pts[i - 1].z) * t,
        heading: Math.atan2(pts[i].x - pts[i - 1].x, pts[i].z - pts[i - 1].z) };
    }
    d -= seg;
  }
  return { ...pts[pts.length - 1], heading: 0 };
}

const pathsNear = (a, b, limit) => {
  for (const p of a) for (const q of b) if (Math.hypot(p.x - q.x, p.z - q.z) < limit) return true;
  return false;
};
const samplePath = (pts) => {
  const out = [];
  const len = pathLength(pts);
  for (let d = 0; d <= len; d += 0.35) out.push(alongPath(pts, d));
  if (pts.length) out.push(pts[pts.length - 1]);
  return out;
};

const parties = (ev) => [ev.from_sid, ev.to_sid, ev.subject_sid].filter(Boolean);

// The interaction queue. `world` answers desk(sid) with
// {sid, x, z, rot, scale, live, status} or null, floor() with the Floor, and
// meeting() with {outside, door, seats: [{x, z, approach}]} or null.
export class Motion {
  constructor(world) {
    this.world = world;
    this.time = 0;
    this.sincePlan = Infinity;
    this.waiting = [];
    this.running = [];
    this.admitted = [];
  }

  unavailable(sid) {
    const d = this.world.desk(sid);
    return !d || !d.live || DOWN_STATUSES.has(d.status);
  }

  style(ev) {
    const both = ev.from_sid && ev.to_sid && ev.from_sid !== ev.to_sid;
    if (both && MEETING_KINDS.has(ev.kind) && this.world.desk(ev.from_sid) && this.world.desk(ev.to_sid)) return 'meeting';
    if (!both || DESK_KINDS.has(ev.kind)) return 'desk';
    return 'walk';
  }

  // Desk of the acting figure: sender, else receiver, else subject.
  actor(ev) {
    for (const sid of [ev.from_sid, ev.to_sid, ev.subject_sid]) if (sid && this.world.desk(sid)) return sid;
    return '';
  }

  enqueue(ev, ageMs = 0) {
    if (!ev || !KINDS.has(ev.kind) || !Number.isSafeInteger(ev.seq) || this.admitted.includes(ev.seq)) return false;
    if (ev.kind === 'cancelled') {
      if (!ev.task_id) return false;
      const before = this.waiting.length + this.running.length;
      this.waiting = this.waiting.filter((w) => w.ev.task_id !== ev.task_id);
      for (const r of this.running.filter((x) => x.ev.task_id === ev.task_id)) this.finish(r);
      if (this.waiting.length + this.running.length === before) return false;
      this.remember(ev.seq);
      return true;
    }
    const withDesk = parties(ev).filter((sid) => this.world.desk(sid));
    if (!withDesk.length || this.waiting.length >= MAX_WAITING) return false;
    if (withDesk.some((sid) => this.unavailable(sid))) return false;
    if (!(ageMs < MAX_AGE_S * 1000)) return false;
    const style = this.style(ev);
    const both = ev.from_sid && ev.to_sid && ev.from_sid !== ev.to_sid;
    // A kind that moves figures needs both desks: nobody stands in for a
    // missing party.
    if (both && !DESK_KINDS.has(ev.kind) && !(this.world.desk(ev.from_sid) && this.world.desk(ev.to_sid))) return false;
    if (!this.plan(ev)) return false;
    this.remember(ev.seq);
    this.waiting.push({ ev, style, bornAt: this.time - ageMs / 1000 });
    return true;
  }

  remember(seq) {
    this.admitted.push(seq);
    if (this.admitted.length > 256) this.admitted.shift();
  }

  clear() {
    for (const r of [...this.running]) this.finish(r);
    this.waiting = [];
  }

  // A desk-side exit point of a desk: side -1 or 1.
  side(desk, s) {
    return toWorld(desk, s * 1.93 * (desk.scale || 1), 0.78);
  }

  // The phases of one interaction with their durations and routes, or null.
  plan(ev) {
    const style = this.style(ev);
    const floor = this.world.floor();
    if (style === 'desk') {
      const sid = this.actor(ev);
      if (!sid) return null;
      const hold = ev.kind === 'queued' ? 1.1 : 2.1;
      return { style, actor: sid, partner: '', phases: [{ name: 'at-desk', t: hold }], paths: [] };
    }
    const a = this.world.desk(ev.from_sid);
    const b = this.world.desk(ev.to_sid);
    if (!a || !b) return null;
    const ignoreA = new Set([`desk:${a.sid}`]);
    if (style === 'walk') {
      let best = null;
      for (const sa of [-1, 1]) {
        for (const sb of [-1, 1]) {
          const from = this.side(a, sa);
          const to = this.side(b, sb);
          const route = floor.route(from, to, ignoreA);
          if (!route) continue;
          const beside = toWorld(b, sb * 1.08 * (b.scale || 1), 1.05 * (b.scale || 1));
          const path = [{ x: a.x, z: a.z, seat: true }, ...route];
          if (floor.clear(to, beside, new Set([`desk:${b.sid}`]))) path.push(beside);
          const len = pathLength(path);
          if (!best || len < best.len) best = { path, len };
        }
      }
      if (!best) return null;
      const walk = best.len / WALK_SPEED;
      const phases = [{ name: 'stand', t: 0.55 }, { name: 'out', t: walk }, { name: 'exchange', t: 2.1 },
        { name: 'return', t: walk }, { name: 'sit', t: 0.55 }];
      return { style, actor: a.sid, partner: b.sid, phases, paths: [best.path] };
    }
    const room = this.world.meeting();
    if (!room) return null;
    const toSeat = (desk, seat) => {
      let best = null;
      for (const s of [-1, 1]) {
        const first = floor.route(this.side(desk, s), room.outside, new Set([`desk:${desk.sid}`]));
        if (!first) continue;
        const second = floor.route(room.door, seat.approach, new Set(['meeting-door']));
        if (!second) continue;
        const path = [{ x: desk.x, z: desk.z, seat: true }, ...first, room.door, ...second.slice(1), { x: seat.x, z: seat.z }];
        const len = pathLength(path);
        if (!best || len < best.len) best = { path, len };
      }
      return best;
    };
    const [s0, s1] = room.seats;
    const pairings = [[s0, s1], [s1, s0]].map(([sa, sb]) => [toSeat(a, sa), toSeat(b, sb)]).filter(([p, q]) => p && q);
    if (!pairings.length) return null;
    pairings.sort((x, y) => x[0].len + x[1].len - (y[0].len + y[1].len));
    const [pa, pb] = pairings[0];
    const walk = Math.max(pa.len, pb.len) / WALK_SPEED;
    const confer = Math.min(16, Math.max(8, String(ev.speech || '').length / 9));
    const phases = [{ name: 'invite', t: 1.8 }, { name: 'stand', t: 0.55 }, { name: 'out', t: walk },
      { name: 'meeting-sit', t: 1.1 }, { name: 'exchange', t: confer }, { name: 'meeting-stand', t: 0.8 },
      { name: 'return', t: walk }, { name: 'sit', t: 0.55 }];
    return { style, actor: a.sid, partner: b.sid, phases, paths: [pa.path, pb.path] };
  }

  busy(sid) {
    return this.running.some((r) => r.plan.actor === sid || r.plan.partner === sid);
  }

  finish(r) {
    this.running = this.running.filter((x) => x !== r);
  }

  // One frame of `dt` seconds.
  step(dt, reducedMotion = false) {
    this.time += dt;
    if (reducedMotion) {
      this.clear();
      return;
    }
    for (const r of [...this.running]) {
      r.elapsed += dt;
      if (r.elapsed >= r.total) this.finish(r);
    }
    this.sincePlan += dt;
    if (this.sincePlan < 0.4) return;
    this.sincePlan = 0;
    this.waiting = this.waiting.filter((w) => this.time - w.bornAt < MAX_AGE_S);
    const gone = (ev) => parties(ev).some((sid) => this.world.desk(sid) && this.unavailable(sid))
      || !parties(ev).some((sid) => this.world.desk(sid));
    for (const r of [...this.running]) if (gone(r.ev)) this.finish(r);
    this.waiting = this.waiting.filter((w) => !gone(w.ev));
    const reserved = new Set();
    for (const w of [...this.waiting]) {
      if (this.running.length >= MAX_RUNNING) break;
      const ps = parties(w.ev).filter((sid) => this.world.desk(sid));
      if (ps.some((sid) => this.busy(sid) || reserved.has(sid))) {
        ps.forEach((sid) => reserved.add(sid));
        continue;
      }
      if (w.style === 'meeting' && this.running.some((r) => r.plan.style === 'meeting')) {
        ps.forEach((sid) => reserved.add(sid));
        continue;
      }
      const plan = this.plan(w.ev);
      if (!plan) {
        this.waiting = this.waiting.filter((x) => x !== w);
        continue;
      }
      const samples = plan.paths.map(samplePath);
      const conflict = plan.style !== 'desk' && this.running.some((r) => r.plan.style !== 'desk'
        && r.samples.some((p) => samples.some((q) => pathsNear(p, q, 0.7))));
      if (conflict) {
        ps.forEach((sid) => reserved.add(sid));
        continue;
      }
      this.waiting = this.waiting.filter((x) => x !== w);
      this.running.push({ ev: w.ev, plan, samples, elapsed: 0, total: plan.phases.reduce((s, p) => s + p.t, 0) });
    }
  }

  // The phase of a running interaction and the fraction of it done.
  static phaseOf(r) {
    let t = r.elapsed;
    for (const p of r.plan.phases) {
      if (t < p.t) return { name: p.name, f: p.t ? t / p.t : 1, t };
      t -= p.t;
    }
    const last = r.plan.phases[r.plan.phases.length - 1];
    return { name: last.name, f: 1, t: last.t };
  }

  state() {
    return {
      running: this.running.map((r) => ({ ...r.ev, meeting: r.plan.style === 'meeting', actor_sid: r.plan.actor,
        partner_sid: r.plan.partner, phase: Motion.phaseOf(r).name })),
      waiting: this.waiting.length,
    };
  }

  // Where each busy figure is: {sid: {x, z, heading, standing, card, raise}}.
  poses() {
    const out = new Map();
    for (const r of this.running) {
      const ph = Motion.phaseOf(r);
      const p = r.plan;
      if (p.style === 'desk') {
        out.set(p.actor, { seated: true, raise: Math.sin(Math.PI * ph.f), small: r.ev.kind === 'zalo_received' });
        continue;
      }
      const walkers = p.style === 'meeting' ? [[p.actor, p.paths[0]], [p.partner, p.paths[1]]] : [[p.actor, p.paths[0]]];
      for (const [sid, path] of walkers) {
        const len = pathLength(path);
        let pos = null;
        let seated = false;
        let standing = 0;
        if (ph.name === 'invite') seated = true;
        else if (ph.name === 'stand') {
          seated = true;
          standing = ph.f;
        } else if (ph.name === 'out') pos = alongPath(path, len * ph.f);
        else if (ph.name === 'return') pos = alongPath(path, len * (1 - ph.f));
        else if (ph.name === 'sit') {
          seated = true;
          standing = 1 - ph.f;
        } else pos = alongPath(path, len);
        if (pos && ph.name === 'return') pos.heading += Math.PI;
        const meetingSeat = p.style === 'meeting' && ['meeting-sit', 'exchange', 'meeting-stand'].includes(ph.name);
        out.set(sid, { seated, standing, pos, meetingSeat, carry: sid === p.actor && (ph.name === 'out' || ph.name === 'exchange'),
          card: ph.name === 'exchange' && p.style === 'walk' ? Math.min(1, Math.max(0, (ph.f - 0.22) / 0.4)) : 0,
          nod: ph.name === 'exchange' && ph.f > 0.62 && sid !== p.actor });
      }
      if (p.style === 'walk' && ph.name === 'exchange') {
        out.set(p.partner, { seated: true, nod: ph.f > 0.62,
          raise: (r.ev.kind === 'completed' || r.ev.kind === 'review_accepted') && ph.f > 0.62 ? 1 : 0 });
      }
    }
    return out;
  }
}
