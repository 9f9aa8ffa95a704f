// When the office frames this page (office_embed=1 inside a frame), it shows
// only the terminal and its prompt bar, or, for an office action, only the
// Workspace's dialogs over a transparent background.
(function () {
  const q = new URLSearchParams(location.search);
  let framed = false;
  try {
    framed = window.top !== window.self;
  } catch {
    framed = true;
  }
  if (!framed || q.get('office_embed') !== '1') return;
  const root = document.documentElement;
  root.classList.add('office-embed');
  if (['create', 'settings', 'toggle'].includes(q.get('office_action'))) root.classList.add('office-action');
})();
