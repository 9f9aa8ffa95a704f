// Loaded before each node test file (scripts/node_test.sh): every import of
// node:test from the file and the modules it loads gets limit.mjs instead,
// so each test and hook has a time limit of its own, the one that hangs is
// named when it runs out, and what it left running is stopped as the file's
// process ends.
import { register } from 'node:module';

register('./hooks.mjs', import.meta.url);
