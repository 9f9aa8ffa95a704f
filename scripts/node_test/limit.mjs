// node:test with a default time limit on each test and each hook:
// NODE_TEST_LIMIT_MS milliseconds, unless the test or hook sets its own
// `timeout`. Subtests inherit the limit of their test; suites get none
// (their tests and hooks have theirs).
import * as real from 'node:test';
import './leftovers.mjs';

export * from 'node:test';

const ms = Number(process.env.NODE_TEST_LIMIT_MS);
const limited = Number.isFinite(ms) && ms > 0;

function withLimit(fn) {
  if (!limited) return fn;
  // test([name][, options][, fn]): the options gain the limit unless they set one.
  const wrapped = (...args) => {
    const at = typeof args[0] === 'string' ? 1 : 0;
    if (args[at] !== null && typeof args[at] === 'object') args[at] = { timeout: ms, ...args[at] };
    else if (args[at] == null && args.length > at + 1) args[at] = { timeout: ms };
    else args.splice(at, 0, { timeout: ms });
    return fn(...args);
  };
  return Object.assign(wrapped, fn);
}

// before([fn][, options]) and the other hooks: the same for their options.
function hookWithLimit(fn) {
  if (!limited) return fn;
  return (hook, options) => fn(hook, { timeout: ms, ...options });
}

export const test = withLimit(real.test);
export const it = withLimit(real.it);
export const before = hookWithLimit(real.before);
export const after = hookWithLimit(real.after);
export const beforeEach = hookWithLimit(real.beforeEach);
export const afterEach = hookWithLimit(real.afterEach);
export default test;
