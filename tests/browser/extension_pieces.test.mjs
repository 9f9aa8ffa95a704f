// The extension's pure pieces, outside any browser: keys and modifiers,
// the clamps of trusted input, the tab description, the recorder's ids,
// settings and badge, and the full-page capture's height.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { automatable, clickCount, keyInfo, modifierMask, tabMeta, typingCps, typingPause } from '../../src/browser/extension/actions.js';
import { captureHeight } from '../../src/browser/extension/chupcuon.js';
import { badgeText, recordingID, recordingSettings, transcriptBitrate } from '../../src/browser/extension/rec.js';

test('keys: named keys carry their virtual-key codes, one character its upper case', () => {
  const cases = [
    ['Enter', 'Enter', 13], ['Tab', 'Tab', 9], ['Space', 'Space', 32], ['Backspace', 'Backspace', 8],
    ['Delete', 'Delete', 46], ['Escape', 'Escape', 27], ['ArrowUp', 'ArrowUp', 38], ['ArrowDown', 'ArrowDown', 40],
    ['ArrowLeft', 'ArrowLeft', 37], ['ArrowRight', 'ArrowRight', 39], ['Home', 'Home', 36], ['End', 'End', 35],
    ['PageUp', 'PageUp', 33], ['PageDown', 'PageDown', 34],
    ['a', 'a', 65], ['z', 'z', 90], ['7', '7', 55], ['F5', 'F5', 0], ['enter', 'enter', 0], ['đ', 'đ', 'Đ'.charCodeAt(0)],
  ];
  for (const [key, code, vk] of cases) assert.deepEqual(keyInfo(key), { key, code, vk }, key);
});

test('modifiers: a number is the mask, names add their bits', () => {
  const cases = [
    [5, 5], [0, 0], ['alt', 1], ['Ctrl+Shift', 10], ['control,meta', 6], ['cmd shift', 12], ['COMMAND', 4],
    [['alt', 'ctrl', 'meta', 'shift'], 15], [['hyper', 'shift'], 8], ['', 0], [undefined, 0], [null, 0], [{}, 0],
  ];
  for (const [mods, mask] of cases) assert.equal(modifierMask(mods), mask, JSON.stringify(mods));
});

test('clicks are 1 to 3 presses and typing 1 to 20 characters a second', () => {
  for (const [n, want] of [[7, 3], [3, 3], [2, 2], [0, 1], [-4, 1], [2.9, 2], ['2', 1], [undefined, 1], [NaN, 1]]) {
    assert.equal(clickCount(n), want, String(n));
  }
  for (const [n, want] of [[50, 20], [20, 20], [9, 9], [0.5, 1], [0, 1], [undefined, 9], ['30', 9]]) {
    assert.equal(typingCps(n), want, String(n));
  }
});

test('a typing pause lies within 0.72 to 1.28 of the nominal one and never below 18 ms', () => {
  assert.equal(typingPause(9, () => 0), Math.round(1000 / 9 * 0.72));
  assert.equal(typingPause(9, () => 0.999999), Math.round(1000 / 9 * 1.28));
  assert.equal(typingPause(20, () => 0.5), 50);
  assert.equal(typingPause(20, () => 0), 36);
  assert.equal(typingPause(1000, () => 0), 18);
});

test('only web and file addresses are automatable, and the description keeps empty texts', () => {
  for (const [url, want] of [['http://a', true], ['HTTPS://a/b', true], ['file:///tmp/x', true],
    ['chrome://settings', false], ['about:blank', false], ['chrome-extension://x/popup.html', false], ['', false], [undefined, false]]) {
    assert.equal(automatable(url), want, String(url));
  }
  assert.deepEqual(tabMeta({ id: 4, windowId: 2 }),
    { id: 4, url: '', title: '', active: false, window_id: 2, discarded: false, automatable: false });
});

test('recording ids: 1 to 96 letters, digits, "-" and "_", else rec- and the time', () => {
  const now = 1760000000123;
  const max = 'a'.repeat(95) + '_';
  for (const [id, want] of [['popup-rec-4', 'popup-rec-4'], [max, max], ['A_b-9', 'A_b-9'], [`${max}x`, `rec-${now}`],
    ['có dấu', `rec-${now}`], ['a b', `rec-${now}`], ['a.b', `rec-${now}`], ['a/b', `rec-${now}`], ['', `rec-${now}`],
    [undefined, `rec-${now}`], [42, `rec-${now}`]]) {
    assert.equal(recordingID(id, now), want, String(id));
  }
});

test('settings: the bit rate defaults to 128000 and the resolution to 720p', () => {
  const cases = [
    [{}, 128000, '720p', 720], [{ bitrate: 0 }, 128000, '720p', 720], [{ bitrate: -5 }, 128000, '720p', 720],
    [{ bitrate: '64000' }, 128000, '720p', 720], [{ bitrate: 64000, resolution: '1080p' }, 64000, '1080p', 1080],
    [{ resolution: '1440p' }, 128000, '1440p', 1440], [{ resolution: '2160p' }, 128000, '2160p', 2160],
    [{ resolution: '4k' }, 128000, '720p', 720], [{ resolution: '1080P' }, 128000, '720p', 720],
  ];
  for (const [input, bitrate, resolution, height] of cases) {
    assert.deepEqual(recordingSettings(input), { bitrate, resolution, height }, JSON.stringify(input));
  }
});

test('the transcript recorder stays at 32 kbit/s at most, so a 30-second piece fits one link frame', () => {
  for (const [file, want] of [[192000, 32000], [128000, 32000], [64000, 32000], [32000, 32000], [16000, 16000], [0, 32000]]) {
    assert.equal(transcriptBitrate(file), want, String(file));
  }
  // 30 s at the cap, as base64, under the link's 262144-byte frame.
  assert.ok(Math.ceil((30 * transcriptBitrate(128000)) / 8 / 3) * 4 < 262144);
});

test('the badge reads minutes and seconds below an hour, then hours and minutes', () => {
  for (const [s, want] of [[0, '0:00'], [5, '0:05'], [65, '1:05'], [599.9, '9:59'], [3599, '59:59'], [3600, '1h0'],
    [3720, '1h2'], [7325, '2h2'], [-3, '0:00']]) {
    assert.equal(badgeText(s), want, String(s));
  }
});

test('a full-page capture is at most 30000 device pixels high', () => {
  for (const [page, ratio, want] of [[50000, 2, 15000], [50000, 1, 30000], [50000, 0.5, 30000], [1200, 2, 1200],
    [50000, 3, 10000], [50000, 1.5, 20000], [40000, undefined, 30000]]) {
    assert.equal(captureHeight(page, ratio), want, `${page} at ${ratio}`);
  }
});
