// node:test with a default time limit on each test: NODE_TEST_LIMIT_MS
// milliseconds, unless the test sets its own `timeout`. Subtests inherit the
// limit of their test; suites get none (their tests have theirs).
import * as real from 'node:test';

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

export const test = withLimit(real.test);
export const it = withLimit(real.it);
export default test;
