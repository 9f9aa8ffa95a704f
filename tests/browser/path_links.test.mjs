// The terminal's path finder (viewer.js) over a table of printed lines: which
// absolute paths are offered as links, and at which offset.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { findPaths } from '../../src/daemon/static/viewer.js';

test('absolute paths are found quoted or bare, trimmed of punctuation and line numbers', () => {
  const cases = [
    ['open /home/u/a.txt now', [{ path: '/home/u/a.txt', at: 5 }]],
    ['"/home/u/with space.png" next', [{ path: '/home/u/with space.png', at: 1 }]],
    ["'/tmp/q.md' and", [{ path: '/tmp/q.md', at: 1 }]],
    ['at /src/main.cpp:12:7, then', [{ path: '/src/main.cpp', at: 3 }]],
    ['see (/etc/hosts).', [{ path: '/etc/hosts', at: 5 }]],
    ['file /a/b:3', [{ path: '/a/b', at: 5 }]],
    ['short /ab here', []],
    ['https://example.com/path/x.html', []],
    ['dir ./rel/path and a/b/c', []],
    ['two /x/one.txt /y/two.txt', [{ path: '/x/one.txt', at: 4 }, { path: '/y/two.txt', at: 15 }]],
    ['pipe /a/b|c', [{ path: '/a/b', at: 5 }]],
  ];
  for (const [line, want] of cases) assert.deepEqual(findPaths(line), want, line);
});
