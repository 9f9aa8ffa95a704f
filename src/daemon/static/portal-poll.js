// Polling shared by the portal's views: one call at a time (the next waits
// for the last to finish, so polls never pile up), paused while the page is
// hidden and resumed when it shows again.

// Calls `step` now and then `every` ms after each call ends (`every` may be
// a function of the last call's result or error, for a pace that follows
// the work), until `step` returns false or the poll is stopped. A hidden
// page skips its turns; the first turn after it shows again runs at once.
// Returns stop(); stop.stop is the same function and stop.now() runs a turn
// at once, or right after the turn under way (whose answer may be older than
// what the caller just changed). With { now: false } the first turn comes one period from now, for
// a view that has just read everything itself.
export function pollWhileVisible(step, every, { now = true } = {}) {
  let stopped = false;
  let timer = 0;
  let running = false;
  let soon = false; // a turn asked for while one ran
  let last;
  const wait = () => (typeof every === 'function' ? every(last) : every);
  const turn = async () => {
    clearTimeout(timer);
    timer = 0;
    if (stopped || document.visibilityState === 'hidden') return;
    if (running) {
      soon = true;
      return;
    }
    soon = false;
    running = true;
    let again = true;
    try {
      last = await step();
      again = last !== false;
    } catch (err) {
      last = err;
    } finally {
      running = false;
    }
    if (!again) stop();
    else if (soon) turn();
    else if (!stopped && document.visibilityState !== 'hidden') timer = setTimeout(turn, wait());
  };
  const onVisible = () => {
    if (document.visibilityState === 'visible' && !stopped && !running && !timer) turn();
  };
  function stop() {
    stopped = true;
    clearTimeout(timer);
    timer = 0;
    document.removeEventListener('visibilitychange', onVisible);
  }
  stop.stop = stop;
  stop.now = () => {
    if (!stopped) turn();
  };
  document.addEventListener('visibilitychange', onVisible);
  if (now) turn();
  else timer = setTimeout(turn, wait());
  return stop;
}

// Every poll of the tools asks the daemon this often while work runs.
export const POLL_MS = 1000;
