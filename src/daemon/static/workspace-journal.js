// The workspace journal: which sessions' terminals are open, in which order,
// and which one has the focus, kept in the browser's local storage so the
// layout survives a reload.

const KEY = 'tellvane.workspace.v1';

// {panes: [sid...], focus: sid}; an empty layout when none was kept or it
// cannot be read.
export function readLayout() {
  try {
    const v = JSON.parse(localStorage.getItem(KEY) || 'null');
    if (!v || !Array.isArray(v.panes)) return { panes: [], focus: '' };
    const panes = v.panes.filter((s) => typeof s === 'string' && s !== '');
    return { panes: [...new Set(panes)], focus: typeof v.focus === 'string' ? v.focus : '' };
  } catch {
    return { panes: [], focus: '' };
  }
}

export function writeLayout(panes, focus) {
  try {
    localStorage.setItem(KEY, JSON.stringify({ panes, focus: focus || '', at: new Date().toISOString() }));
  } catch {
    // storage refused: the layout lasts as long as the page
  }
}
