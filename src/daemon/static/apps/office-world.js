// The office room drawn with three.js: floor and walls, one desk per
// session with a seated figure, laptop, status beacon, zone pad, selection
// ring and task card, the coordinator's larger desk, the empty desk and the
// meeting room. Every shape is procedural. THREE is handed in by the page
// (the portal's vendor copy), so the layout parts load without it.
import { MAX_DESKS, needsAttention, workZone, ZONES } from './office-work.mjs';
import { deskObstacle, Floor, Motion, roomLayout, toWorld } from './office-motion.js';
import { buildMeetingRoom, meetingLayout } from './office-meeting.js';

const SHIRTS = ['#5d7fa3', '#9c6b8e', '#6b9a7a', '#b5775a', '#7b78b0'];
const SKINS = [['#f1c7a5', '#3b2a20'], ['#d9a27c', '#1f1a17'], ['#b67c55', '#5a3b26'], ['#8d5a3b', '#111111']];
const DOWN = new Set(['failed', 'orphaned', 'exited']);
const ACCEPTED = new Set(['completed', 'review_accepted']);
const ATTENTION = new Set(['help_requested', 'changes_requested', 'failed', 'session_exchange_failed']);
const PENDING = new Set(['queued', 'dispatching', 'review_dispatching']);
const CARD_COLORS = { accepted: '#7dcba7', attention: '#efb657', pending: '#b8c4d6', normal: '#f4efe3' };

export function beaconColor(s) {
  if (!s.live || DOWN.has(s.status)) return { color: '#a8aaa4', glow: false };
  if (s.task && s.task.state === 'failed') return { color: '#d88370', glow: true };
  if (needsAttention(s)) return { color: '#efb657', glow: true };
  if (s.status === 'running' || s.status === 'starting') return { color: '#7dcba7', glow: true };
  return { color: '#a3bca8', glow: true };
}

export const cardLook = (kind) => (ACCEPTED.has(kind) ? 'accepted' : ATTENTION.has(kind) ? 'attention' : PENDING.has(kind) ? 'pending' : 'normal');

export function deskCardLook(s) {
  if (!s.task) return '';
  if (needsAttention(s)) return 'attention';
  if (s.task.state === 'done') return 'accepted';
  if (s.task.state === 'queued' || s.task.state === 'dispatching') return 'pending';
  return 'normal';
}

// The desk order: the first coordinator first, the others in their order.
export function deskOrder(rows) {
  const withId = rows.slice(0, MAX_DESKS).filter((r) => r && r.id);
  const first = withId.findIndex((r) => r.coordinator);
  if (first <= 0) return withId;
  return [withId[first], ...withId.slice(0, first), ...withId.slice(first + 1)];
}

// Where everything stands for these rows: the room, each desk's place, turn
// and scale, the empty desk, the meeting room and the walkable floor.
export function planRoom(rows) {
  const order = deskOrder(rows);
  const room = roomLayout(order.length);
  const head = order[0] && order[0].coordinator ? room.places[0] : null;
  const desks = order.map((row, i) => {
    const p = room.places[i];
    const rot = head && i > 0 ? Math.atan2(head.x - p.x, head.z - p.z) + Math.PI : 0;
    return { row, place: { x: p.x, z: p.z, rot }, scale: row.coordinator ? 1.12 : 1 };
  });
  const vp = room.places[order.length];
  const vacancy = { x: vp.x, z: vp.z, rot: 0 };
  const meeting = meetingLayout(room);
  const floor = new Floor({
    width: room.width,
    depth: room.depth,
    obstacles: [
      ...desks.map((d) => deskObstacle({ ...d.place, scale: d.scale }, `desk:${d.row.id}`)),
      deskObstacle(vacancy, 'vacancy'),
      ...meeting.obstacles,
    ],
  });
  return { order, room, desks, vacancy, meeting, floor };
}

export function createWorld(THREE, root) {
  const geometries = new Map();
  const materials = new Map();
  const textures = [];
  const geometry = (spec) => {
    const key = JSON.stringify(spec);
    if (!geometries.has(key)) {
      const [kind, ...a] = spec;
      const make = { box: () => new THREE.BoxGeometry(...a), sphere: () => new THREE.SphereGeometry(...a),
        cylinder: () => new THREE.CylinderGeometry(...a), torus: () => new THREE.TorusGeometry(...a),
        plane: () => new THREE.PlaneGeometry(...a), cone: () => new THREE.ConeGeometry(...a) }[kind];
      geometries.set(key, make());
    }
    return geometries.get(key);
  };
  const material = (spec) => {
    const key = JSON.stringify(spec);
    if (!materials.has(key)) {
      const [kind, opts] = spec;
      materials.set(key, kind === 'basic' ? new THREE.MeshBasicMaterial(opts) : kind === 'shadow'
        ? new THREE.ShadowMaterial(opts) : new THREE.MeshStandardMaterial(opts));
    }
    return materials.get(key);
  };
  const part = (g, m) => new THREE.Mesh(geometry(g), material(m));
  const std = (color, extra = {}) => ['standard', { color, roughness: 0.8, ...extra }];

  const world = new THREE.Group();
  root.add(world);
  let room = null;
  let roomGroup = null;
  let workers = [];
  let vacancy = null;
  let meeting = null;
  let floor = null;
  let signature = '';
  let selected = '';
  let focus = new Set();
  let clock = 0;
  const motion = new Motion({
    desk: (sid) => {
      const w = workers.find((x) => x.row.id === sid);
      return w ? { sid, x: w.place.x, z: w.place.z, rot: w.place.rot, scale: w.scale, live: w.row.live, status: w.row.status } : null;
    },
    floor: () => floor,
    meeting: () => meeting,
  });

  function plateTexture(text) {
    const canvas = document.createElement('canvas');
    canvas.width = 256;
    canvas.height = 64;
    const g = canvas.getContext('2d');
    g.fillStyle = '#cba458';
    g.fillRect(0, 0, 256, 64);
    g.fillStyle = '#2b2416';
    g.font = 'bold 26px sans-serif';
    g.textAlign = 'center';
    g.textBaseline = 'middle';
    g.fillText(text, 128, 33);
    const tex = new THREE.CanvasTexture(canvas);
    textures.push(tex);
    return tex;
  }
  let plateMaterial = null;

  function figure(index, coordinator) {
    const [skin, hair] = SKINS[index % SKINS.length];
    const shirt = coordinator ? '#cba458' : SHIRTS[index % SHIRTS.length];
    const f = new THREE.Group();
    const body = part(['box', 0.5, 0.62, 0.3], std(shirt));
    body.position.y = 0.82;
    body.castShadow = true;
    const head = part(['sphere', 0.2, 16, 12], std(skin));
    head.position.y = 1.33;
    head.castShadow = true;
    const hairMesh = part(['sphere', 0.21, 16, 8, 0, Math.PI * 2, 0, Math.PI / 2], std(hair));
    hairMesh.position.y = 0.03;
    head.add(hairMesh);
    const limb = (x, y, len, mat) => {
      const pivot = new THREE.Group();
      pivot.position.set(x, y, 0);
      const m = part(['box', 0.13, len, 0.13], mat);
      m.position.y = -len / 2;
      m.castShadow = true;
      pivot.add(m);
      return pivot;
    };
    const arms = [-0.32, 0.32].map((x) => limb(x, 1.1, 0.32, std(shirt)));
    const forearms = arms.map((a) => {
      const fa = limb(0, -0.32, 0.28, std(skin));
      a.add(fa);
      const hand = part(['sphere', 0.07, 8, 6], std(skin));
      hand.position.y = -0.3;
      fa.add(hand);
      return fa;
    });
    const legs = [-0.13, 0.13].map((x) => limb(x, 0.52, 0.5, std('#3d4250')));
    const card = part(['box', 0.3, 0.2, 0.02], ['standard', { color: CARD_COLORS.normal }]);
    card.visible = false;
    f.add(body, head, ...arms, ...legs, card);
    return { group: f, head, arms, forearms, legs, card };
  }

  function seatFigure(w) {
    const f = w.fig;
    const seat = toWorld(w.place, 0, 0.85 * w.scale);
    f.group.position.set(seat.x, 0, seat.z);
    f.group.rotation.y = w.place.rot + Math.PI;
    f.group.position.y = -0.1;
    f.legs.forEach((l) => (l.rotation.x = -Math.PI / 2));
    f.arms.forEach((a) => (a.rotation.x = -0.9));
    f.forearms.forEach((a) => (a.rotation.x = -0.5));
    f.head.rotation.set(0, 0, 0);
    f.group.rotation.x = w.row.live ? 0 : 0.12;
    f.card.visible = false;
  }

  function buildDesk(row, index, place) {
    const w = { row, index, place, scale: row.coordinator ? 1.12 : 1, busy: false, meshes: [] };
    const g = new THREE.Group();
    g.position.set(place.x, 0, place.z);
    g.rotation.y = place.rot;
    g.scale.setScalar(w.scale);
    const pick = (m) => {
      m.userData.sid = row.id;
      w.meshes.push(m);
      return m;
    };
    const top = pick(part(['box', 2.2, 0.08, 1.0], std('#b08a63', { roughness: 0.55 })));
    top.position.y = 0.76;
    top.castShadow = true;
    top.receiveShadow = true;
    g.add(top);
    for (const [x, z] of [[-1, -0.4], [1, -0.4], [-1, 0.4], [1, 0.4]]) {
      const leg = pick(part(['box', 0.07, 0.74, 0.07], std('#6b5641')));
      leg.position.set(x, 0.37, z);
      g.add(leg);
    }
    const base = pick(part(['box', 0.62, 0.03, 0.42], std('#3b3f47')));
    base.position.set(0, 0.815, 0.1);
    g.add(base);
    const keys = new THREE.InstancedMesh(geometry(['box', 0.045, 0.012, 0.045]), material(std('#c9ccd2')), 40);
    const m4 = new THREE.Matrix4();
    for (let i = 0; i < 40; i++) {
      m4.makeTranslation(-0.24 + (i % 10) * 0.053, 0.835, 0.02 + Math.floor(i / 10) * 0.055);
      keys.setMatrixAt(i, m4);
    }
    g.add(keys);
    w.keys = keys;
    const screen = pick(new THREE.Mesh(geometry(['box', 0.62, 0.4, 0.025]), new THREE.MeshStandardMaterial({ color: '#20242c' })));
    screen.position.set(0, 1.02, -0.12);
    screen.rotation.x = -0.2;
    g.add(screen);
    w.screen = screen;
    const beacon = new THREE.Mesh(geometry(['sphere', 0.09, 12, 10]), new THREE.MeshStandardMaterial({ color: '#a3bca8' }));
    beacon.position.set(0.95, 1.05, -0.35);
    g.add(beacon);
    w.beacon = beacon;
    const pad = new THREE.Mesh(geometry(['box', 3.4, 0.02, 2.6]), new THREE.MeshStandardMaterial({ color: '#7eaa84', transparent: true, opacity: 0.35 }));
    pad.position.set(0, 0.01, 0.3);
    pad.receiveShadow = true;
    g.add(pad);
    w.pad = pad;
    const marker = new THREE.Mesh(geometry(['box', 0.5, 0.1, 0.05]), new THREE.MeshStandardMaterial({ color: '#7eaa84' }));
    marker.position.set(-0.8, 0.85, -0.49);
    g.add(marker);
    w.marker = marker;
    const ring = new THREE.Mesh(geometry(['torus', 1.2, 0.05, 8, 40]), new THREE.MeshBasicMaterial({ color: '#e6c36a', transparent: true, opacity: 0 }));
    ring.rotation.x = Math.PI / 2;
    ring.position.set(0, 0.04, 0.6);
    g.add(ring);
    w.ring = ring;
    const task = new THREE.Mesh(geometry(['box', 0.32, 0.015, 0.22]), new THREE.MeshStandardMaterial({ color: CARD_COLORS.normal }));
    task.position.set(-0.65, 0.81, 0.15);
    g.add(task);
    w.task = task;
    const chair = pick(part(['box', 0.55, 0.08, 0.55], std('#4a5668')));
    chair.position.set(0, 0.45, 0.85);
    g.add(chair);
    const back = part(['box', 0.55, 0.55, 0.07], std('#4a5668'));
    back.position.set(0, 0.72, 1.12);
    g.add(back);
    if (row.coordinator) {
      if (!plateMaterial) plateMaterial = new THREE.MeshStandardMaterial({ map: plateTexture('TRƯỞNG PHÒNG') });
      const plate = new THREE.Mesh(geometry(['box', 0.9, 0.22, 0.04]), plateMaterial);
      plate.position.set(0, 0.9, 0.5);
      g.add(plate);
      const pole = part(['cylinder', 0.015, 0.015, 0.7, 6], std('#7a6a4a'));
      pole.position.set(-1.0, 1.15, -0.4);
      const flag = part(['box', 0.3, 0.18, 0.01], std('#cba458'));
      flag.position.set(-0.85, 1.4, -0.4);
      g.add(pole, flag);
    }
    if (row.zalo) {
      const badge = part(['cylinder', 0.12, 0.12, 0.04, 16], std('#2f7fd8', { emissive: '#123f70' }));
      badge.rotation.x = Math.PI / 2;
      badge.position.set(0.6, 1.25, -0.13);
      g.add(badge);
    }
    roomGroup.add(g);
    w.group = g;
    w.fig = figure(index, row.coordinator);
    roomGroup.add(w.fig.group);
    seatFigure(w);
    return w;
  }

  function looks(w) {
    const s = w.row;
    const b = beaconColor(s);
    w.beacon.material.color.set(b.color);
    w.beacon.material.emissive.set(b.glow ? b.color : '#000000');
    w.beacon.material.emissiveIntensity = b.glow ? 0.8 : 0;
    const off = !s.live || DOWN.has(s.status);
    w.screen.material.color.set(off ? '#20242c' : '#8fd0e6');
    w.screen.material.emissive.set(off ? '#000000' : '#3b8fb0');
    const zone = ZONES[s.zone || workZone(s)] || ZONES.delivery;
    w.pad.material.color.set(zone.color);
    w.marker.material.color.set(zone.color);
    const look = deskCardLook(s);
    w.task.visible = !!look;
    if (look) w.task.material.color.set(CARD_COLORS[look]);
    if (!w.busy) seatFigure(w);
  }

  function buildRoom(rows) {
    motion.clear();
    if (roomGroup) {
      world.remove(roomGroup);
      // Desk materials of their own go with their desk; shared ones stay.
      const shared = new Set(materials.values());
      roomGroup.traverse((o) => {
        if (o.isInstancedMesh) o.dispose();
        if (o.material && !shared.has(o.material) && o.material !== plateMaterial) o.material.dispose();
      });
    }
    roomGroup = new THREE.Group();
    world.add(roomGroup);
    const plan = planRoom(rows);
    room = plan.room;
    const floorMesh = part(['box', room.width, 0.1, room.depth], std('#ece3d3', { roughness: 0.95 }));
    floorMesh.position.y = -0.05;
    floorMesh.receiveShadow = true;
    const catcher = part(['plane', room.width, room.depth], ['shadow', { opacity: 0.25 }]);
    catcher.rotation.x = -Math.PI / 2;
    catcher.position.y = 0.005;
    catcher.receiveShadow = true;
    const backWall = part(['box', room.width, 2.6, 0.2], std('#cfd8d3'));
    backWall.position.set(0, 1.3, -room.depth / 2);
    const sideWall = part(['box', 0.2, 2.6, room.depth], std('#d9d2c3'));
    sideWall.position.set(-room.width / 2, 1.3, 0);
    backWall.receiveShadow = true;
    sideWall.receiveShadow = true;
    roomGroup.add(floorMesh, catcher, backWall, sideWall);
    workers = plan.desks.map((d, i) => buildDesk(d.row, i, d.place));
    vacancy = { place: plan.vacancy, meshes: [] };
    const vp = plan.vacancy;
    const vg = new THREE.Group();
    vg.position.set(vp.x, 0, vp.z);
    const vtop = part(['box', 2.2, 0.08, 1.0], std('#d8c9b3', { transparent: true, opacity: 0.7 }));
    vtop.position.y = 0.76;
    const vchair = part(['box', 0.55, 0.08, 0.55], std('#9aa3b0', { transparent: true, opacity: 0.7 }));
    vchair.position.set(0, 0.45, 0.85);
    for (const m of [vtop, vchair]) {
      m.userData.create = true;
      vacancy.meshes.push(m);
      vg.add(m);
    }
    roomGroup.add(vg);
    meeting = plan.meeting;
    buildMeetingRoom(THREE, roomGroup, meeting, part);
    floor = plan.floor;
    workers.forEach(looks);
    applySelection();
  }

  function applySelection() {
    for (const w of workers) {
      const isSel = w.row.id === selected;
      const inFocus = focus.has(w.row.id);
      w.ring.material.color.set(isSel ? '#e6c36a' : '#6fa7bd');
      w.ring.material.opacity = isSel || inFocus ? 0.9 : 0;
    }
  }

  function pose(w, p, t, reduced) {
    const f = w.fig;
    if (!p) {
      if (w.busy) {
        w.busy = false;
        seatFigure(w);
      }
      if (reduced) return;
      const live = w.row.live && !DOWN.has(w.row.status);
      if (!live) return;
      const phase = t + w.index * 0.7;
      f.group.position.y = -0.1 + Math.sin(phase * 1.6) * 0.008;
      const working = w.row.status === 'running' || w.row.status === 'starting';
      if (needsAttention(w.row)) {
        f.arms[1].rotation.x = -2.8;
        f.forearms[1].rotation.x = 0;
        w.beacon.scale.setScalar(1 + 0.25 * Math.sin(phase * 5));
      } else if (working) {
        f.forearms[0].rotation.x = -0.5 + Math.sin(phase * 14) * 0.12;
        f.forearms[1].rotation.x = -0.5 + Math.cos(phase * 14) * 0.12;
      } else if (w.row.task) {
        f.head.rotation.z = 0.18;
      }
      return;
    }
    w.busy = true;
    f.card.visible = false;
    if (p.pos && !p.meetingSeat) {
      f.group.position.set(p.pos.x, 0.25, p.pos.z);
      f.group.rotation.set(0, p.pos.heading, 0);
      const swing = Math.sin(t * 9) * 0.5;
      f.legs[0].rotation.x = swing;
      f.legs[1].rotation.x = -swing;
      f.arms[0].rotation.x = -swing * 0.6;
      f.arms[1].rotation.x = p.carry ? -1.2 : swing * 0.6;
      f.card.visible = !!p.carry;
      f.card.position.set(0.32, 0.95, 0.35);
    } else if (p.pos && p.meetingSeat) {
      f.group.position.set(p.pos.x, -0.1, p.pos.z);
      f.group.rotation.set(0, p.pos.z < meeting.cz ? 0 : Math.PI, 0);
      f.legs.forEach((l) => (l.rotation.x = -Math.PI / 2));
    } else {
      seatFigure(w);
      w.busy = true;
      if (p.standing) f.group.position.y = -0.1 + p.standing * 0.35;
      if (p.raise) {
        f.arms[1].rotation.x = -0.9 - 1.8 * p.raise;
        f.card.visible = true;
        f.card.scale.setScalar(p.small ? 0.6 : 1);
        f.card.position.set(0.32, p.small ? 1.35 : 1.1 + 0.6 * p.raise, 0.25);
      }
      if (p.nod) f.head.rotation.x = Math.sin(t * 8) * 0.2;
    }
  }

  return {
    setSessions(rows) {
      const order = deskOrder(rows);
      const sig = order.map((r) => `${r.id}:${r.coordinator ? 1 : 0}:${r.zalo ? 1 : 0}`).join('|');
      if (sig !== signature || !roomGroup) {
        signature = sig;
        buildRoom(rows);
        return true;
      }
      for (const w of workers) {
        const row = order.find((r) => r.id === w.row.id);
        if (row) w.row = row;
        looks(w);
      }
      return false;
    },
    setSelected(sid) {
      selected = sid || '';
      applySelection();
    },
    setFocusGroup(ids, sid) {
      focus = new Set(ids || []);
      selected = sid || selected;
      applySelection();
    },
    tick(dt, reduced) {
      clock += dt;
      motion.step(dt, reduced);
      const poses = reduced ? new Map() : motion.poses();
      for (const w of workers) pose(w, poses.get(w.row.id), clock, reduced);
    },
    getAnchors() {
      return workers.map((w) => {
        const v = new THREE.Vector3();
        w.fig.head.getWorldPosition(v);
        v.y += 0.62;
        return { sid: w.row.id, index: w.index, point: v };
      });
    },
    getMeetingAnchor: () => (meeting ? new THREE.Vector3(meeting.board.x, meeting.board.y, meeting.board.z) : null),
    getVacancyAnchor: () => (vacancy ? new THREE.Vector3(vacancy.place.x, 2, vacancy.place.z) : null),
    getSize: () => (room ? { width: room.width, depth: room.depth } : { width: 14, depth: 15.6 }),
    deskPoint(sid) {
      const w = workers.find((x) => x.row.id === sid);
      return w ? new THREE.Vector3(w.place.x, 0.7, w.place.z) : null;
    },
    pickables: () => [...workers.flatMap((w) => w.meshes), ...(vacancy ? vacancy.meshes : [])],
    enqueueInteraction: (ev, ageMs) => motion.enqueue(ev, ageMs),
    clearInteractions() {
      motion.clear();
      for (const w of workers) {
        w.busy = false;
        seatFigure(w);
      }
    },
    getInteractionState: () => motion.state(),
    dispose() {
      world.remove(roomGroup);
      root.remove(world);
      for (const g of geometries.values()) g.dispose();
      for (const m of materials.values()) m.dispose();
      for (const t of textures) t.dispose();
      roomGroup?.traverse((o) => {
        if (o.isInstancedMesh) o.dispose();
        if (o.material && o.material.dispose) o.material.dispose();
      });
      if (plateMaterial) plateMaterial.dispose();
      geometries.clear();
      materials.clear();
    },
  };
}
