// Stops, as the test file's process ends, every process under it that still
// runs. A test that ran out of its limit never reaches the `finally` that
// would stop what it started, and node's runner waits for the file's output
// to close, which a child left with that output would keep open for good.
import fs from 'node:fs';

// The processes under `root`, from each process's parent in /proc/<pid>/stat.
function under(root) {
  const children = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
    } catch {
      continue;  // ended meanwhile
    }
    // pid (comm) state ppid …; comm may hold spaces and parentheses.
    const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    if (!children.has(ppid)) children.set(ppid, []);
    children.get(ppid).push(Number(name));
  }
  const found = [];
  for (let i = -1; i < found.length; i++) found.push(...(children.get(i < 0 ? root : found[i]) || []));
  return found;
}

process.on('exit', () => {
  // All are found before any is stopped: a stopped parent's children would
  // pass to init and out of sight.
  for (const pid of under(process.pid)) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // ended meanwhile
    }
  }
});
