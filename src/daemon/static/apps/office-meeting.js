// The meeting room in the office's front right corner: its walls with a
// doorway towards the desks, the table and four chairs, the two seats on the
// door side that meetings use, and its obstacles for the walkable floor.
import { rect } from './office-motion.js';

export function meetingLayout({ width, depth }) {
  const x0 = width / 2 - 5.6;
  const x1 = width / 2;
  const z0 = depth / 2 - 5.2;
  const z1 = depth / 2;
  const cx = (x0 + x1) / 2;
  const cz = z0 + 2.6;
  const doorX = x0 + 1.5;
  const doorHalf = 0.7;
  const seats = [-0.7, 0.7].map((dx) => ({ x: cx + dx, z: cz - 1.05, approach: { x: cx + dx, z: cz - 1.45 } }));
  const farChairs = [-0.7, 0.7].map((dx) => ({ x: cx + dx, z: cz + 1.05 }));
  const walls = [
    { x: (x0 + doorX - doorHalf) / 2, z: z0, hx: (doorX - doorHalf - x0) / 2, hz: 0.06 },
    { x: (doorX + doorHalf + x1) / 2, z: z0, hx: (x1 - doorX - doorHalf) / 2, hz: 0.06 },
    { x: x0, z: (z0 + z1) / 2, hx: 0.06, hz: (z1 - z0) / 2 },
  ];
  const obstacles = [
    rect(cx, cz, 1.2, 0.6, 0, 'meeting-table'),
    ...farChairs.map((c) => rect(c.x, c.z, 0.3, 0.3, 0, 'meeting-chair')),
    ...walls.map((w) => rect(w.x, w.z, w.hx, w.hz, 0, 'meeting-wall')),
  ];
  return {
    x0, x1, z0, z1, cx, cz, seats, farChairs, walls, obstacles,
    door: { x: doorX, z: z0 + 0.55 },
    outside: { x: doorX, z: z0 - 0.9 },
    board: { x: cx, y: 2.4, z: z0 },
  };
}

// The room's furniture, added to `group`; `part(geometry, material)` makes
// shared meshes.
export function buildMeetingRoom(THREE, group, layout, part) {
  const wallMat = ['standard', { color: '#e6dccb', roughness: 0.9, transparent: true, opacity: 0.85 }];
  for (const w of layout.walls) {
    const m = part(['box', 2 * w.hx, 1.3, 2 * w.hz], wallMat);
    m.position.set(w.x, 0.65, w.z);
    group.add(m);
  }
  const rug = part(['box', layout.x1 - layout.x0 - 0.4, 0.02, layout.z1 - layout.z0 - 0.4], ['standard', { color: '#c9d6cf' }]);
  rug.position.set(layout.cx, 0.011, (layout.z0 + layout.z1) / 2);
  rug.receiveShadow = true;
  group.add(rug);
  const top = part(['box', 2.4, 0.08, 1.2], ['standard', { color: '#8a6a4b', roughness: 0.6 }]);
  top.position.set(layout.cx, 0.74, layout.cz);
  top.castShadow = true;
  group.add(top);
  const leg = part(['cylinder', 0.12, 0.18, 0.7, 10], ['standard', { color: '#5b4a3a' }]);
  leg.position.set(layout.cx, 0.35, layout.cz);
  group.add(leg);
  for (const c of [...layout.seats, ...layout.farChairs]) {
    const seat = part(['box', 0.5, 0.08, 0.5], ['standard', { color: '#4f6d7a' }]);
    seat.position.set(c.x, 0.45, c.z);
    seat.castShadow = true;
    group.add(seat);
    const back = part(['box', 0.5, 0.5, 0.07], ['standard', { color: '#4f6d7a' }]);
    back.position.set(c.x, 0.72, c.z + (c.z < layout.cz ? -0.25 : 0.25));
    group.add(back);
  }
  return group;
}
