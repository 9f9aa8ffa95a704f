// The zca-js stand-in for browser tests: installed into the bridge folder of
// a daemon's user HOME (`Daemon.user`), where a user's own copy of zca-js goes,
// so the bridges that daemon starts load it unchanged.
import path from 'node:path';
import { installFakeZca as installInto } from '../bridge/harness.mjs';

export function installFakeZca(home) {
  return installInto(path.join(home, '.config', 'tellvane', 'zalo-zca'));
}
