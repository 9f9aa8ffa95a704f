// The rail of a feature page whose own script does not mount it: loaded
// ahead of the page's scripts, so they start in the page's final layout.
// Framed by the portal, the page shows no rail (mountAppShell sees to it).
import { mountAppShell } from '/assets/app-shell.js';

mountAppShell();
