// Polling shared by the operator tools: one call at a time (the next waits
// for the last to finish, so polls never pile up), paused while the page is
// hidden and resumed when it shows again.

// Calls `step` now and then every `ms` after each call ends, until `step`
// returns false or the returned stop function is called. A hidden page
// skips its turns; the first turn after it shows again runs at once.
export function pollWhileVisible(step, ms) {
  let stopped = false;
  let timer = 0;
  let running = false;
  let missed = false;
  const turn = async () => {
    timer = 0;
    if (stopped) return;
    if (document.visibilityState === 'hidden') {
      missed = true;
      return;
    }
    running = true;
    let again = true;
    try {
      again = (await step()) !== false;
    } catch {
      again = true;
    } finally {
      running = false;
    }
    if (again && !stopped) timer = setTimeout(turn, ms);
    else stop();
  };
  const onVisible = () => {
    if (document.visibilityState !== 'visible' || !missed || stopped || running || timer) return;
    missed = false;
    turn();
  };
  function stop() {
    stopped = true;
    if (timer) clearTimeout(timer);
    timer = 0;
    document.removeEventListener('visibilitychange', onVisible);
  }
  document.addEventListener('visibilitychange', onVisible);
  turn();
  return stop;
}

// Every poll of the tools asks the daemon this often while work runs.
export const POLL_MS = 1000;
