#!/bin/sh
# Runs the daemon in the foreground (make run) and, once it answers, says
# where the portal is and which command opens it. The waiter is a child of
# the daemon (exec keeps the pid) and gives up when the daemon ends first.
set -eu
bin=${1:?usage: run_daemon.sh path/to/tellvane}
(
  tries=0
  while [ "$tries" -lt 300 ] && kill -0 $$ 2>/dev/null; do
    line=$("$bin" status 2>/dev/null || true)
    case $line in
      *" running at "*)
        addr=${line#* running at }
        addr=${addr%% *}
        printf '\nTellVane portal: http://%s/\nMở portal trong trình duyệt: %s portal\n\n' "$addr" "$bin"
        exit 0
        ;;
    esac
    tries=$((tries + 1))
    sleep 0.2
  done
) &
exec "$bin" daemon
