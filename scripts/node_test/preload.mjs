// Loaded before each node test file (scripts/node_test.sh): every import of
// node:test from the file and the modules it loads gets limit.mjs instead,
// so each test has a time limit of its own and the one that hangs is named
// when it runs out.
import { register } from 'node:module';

register('./hooks.mjs', import.meta.url);
