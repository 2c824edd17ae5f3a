# The processes a shell test starts (servers, workers, a browser's driver),
# ended on every path: the script's end, a failure, `exit`, SIGTERM, SIGINT
# or SIGHUP to the script, and the script's parent (ctest, a shell) dying.
# POSIX sh; the Python helper beside it (processes.py) is the model.
#
#   . "$support/processes.sh"
#   processes_init "$support" "$0" "$@"    # first thing in the script
#   processes_at_exit 'rm -rf "$work"'     # run after the processes end
#   processes_start server --port 0 >server.log 2>&1   # pid in $processes_pid
#   processes_run timeout 300 node --test x.mjs          # waits; its status
#   processes_stop "$pid"                  # ends one now, with its group
#
# processes_init re-runs the script under `setpriv --pdeathsig TERM` (so
# whatever ran before it runs twice: call it first), so the script is sent
# SIGTERM when its parent dies. Each process starts in a session of its own
# (setsid) with the marker KESTROVIN_TEST_PROCESSES_<token>=1 in its
# environment, which its descendants inherit. At the end each process
# carrying the marker, and the rest of its group, gets SIGTERM,
# $processes_grace seconds, then SIGKILL, and is waited for. If the script
# is killed outright, a watchdog (processes.py --watch) that holds the other
# end of a pipe from it ends what is left. Descriptor 9 is the watchdog's.
# The functions work under set -e and set -u.
#
# A signal to the script runs its traps only between commands: a command
# that runs long must go through processes_run (or processes_start and
# processes_wait), never in the foreground.

processes_grace=3
processes_groups=
processes_exits=
processes_ended=

processes_init() {
  processes_support=$1
  shift
  if [ "${KESTROVIN_TEST_TIED:-}" != "$$" ] && command -v setpriv >/dev/null 2>&1; then
    KESTROVIN_TEST_TIED=$$ exec setpriv --pdeathsig TERM -- "$(readlink /proc/$$/exe)" "$@"
  fi
  processes_marker=KESTROVIN_TEST_PROCESSES_$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
  trap processes_exit EXIT
  trap 'processes_signal INT' INT
  trap 'processes_signal TERM' TERM
  trap 'processes_signal HUP' HUP
  if command -v python3 >/dev/null 2>&1 && [ -d /proc/self ]; then
    processes_fifo=$(mktemp -u "${TMPDIR:-/tmp}/kestrovin-watch.XXXXXX") &&
      mkfifo "$processes_fifo" || return 0
    setsid python3 -S "$processes_support/processes.py" --watch "$processes_marker" \
      "$processes_grace" <"$processes_fifo" >/dev/null 2>&1 &
    exec 9>"$processes_fifo"
    rm -f "$processes_fifo"
  fi
}

# processes_at_exit COMMAND: COMMAND (a string, evaluated) runs at the end,
# after every process has ended, however the script ends.
processes_at_exit() { processes_exits="$processes_exits$1
"; }

# processes_start COMMAND...: COMMAND in the background, in a session of its
# own, with the marker; its pid, which is its group, in $processes_pid.
# Redirections on the call apply to it; its standard input is /dev/null.
processes_start() {
  setsid env "$processes_marker=1" "$@" </dev/null 9>&- &
  processes_pid=$!
  processes_groups="$processes_groups $processes_pid"
  { echo "$processes_pid" >&9; } 2>/dev/null || :
}

# processes_wait PID: waits for a process started here, as `wait` does (a
# trapped signal still gets through); returns its status.
processes_wait() { wait "$1"; }

# processes_run COMMAND...: processes_start, then processes_wait; returns
# its status, after ending whatever of its group is left.
processes_run() {
  processes_start "$@"
  processes_wait "$processes_pid" && set -- 0 "$processes_pid" || set -- $? "$processes_pid"
  processes_stop "$2" || :
  return "$1"
}

# processes_members GROUPS: "member PID GROUP" for each live process (no
# zombies) of the groups in the list GROUPS, from /proc (after the command's
# name in stat: state, parent, group).
processes_members() {
  processes_wanted=" $1 "
  for processes_stat in /proc/[0-9]*/stat; do
    { read -r processes_fields <"$processes_stat"; } 2>/dev/null || continue
    set -- ${processes_fields##*) }
    [ "$1" != Z ] || continue
    case "$processes_wanted" in
      *" $3 "*) processes_stat=${processes_stat#/proc/}; echo "member ${processes_stat%/stat} $3" ;;
    esac
  done
}

# processes_left GROUPS: the live processes, this shell aside, that carry
# the marker, and the rest of the groups in GROUPS (a list) that still hold
# one that does. A group none of whose processes carries the marker may
# already be another's: its leader was reaped, and its id given again.
processes_left() {
  {
    grep -laF "$processes_marker=" /proc/[0-9]*/environ 2>/dev/null |
      sed -n 's|^/proc/\([0-9]*\)/environ$|marked \1|p'
    [ -z "$1" ] || processes_members "$1"
  } | awk -v self=$$ '
    $1 == "marked" { marked[$2] = 1 }
    $1 == "member" { group[$2] = $3 }
    END {
      for (pid in group) if (pid in marked) live[group[pid]] = 1
      for (pid in marked) if (pid != self) print pid
      for (pid in group) if ((group[pid] in live) && !(pid in marked) && pid != self) print pid
    }'
}

# processes_end_groups GROUPS: SIGTERM to what processes_left finds, up to
# $processes_grace seconds, then SIGKILL, up to 10 seconds; reaps what this
# shell started. Returns 1 if anything is still left.
processes_end_groups() {
  processes_targets=$(processes_left "$1")
  for processes_kill in TERM KILL; do
    [ -n "$processes_targets" ] || break
    for processes_one in $processes_targets; do
      kill -s "$processes_kill" "$processes_one" 2>/dev/null || :
    done
    processes_tries=200
    [ "$processes_kill" = KILL ] || processes_tries=$((processes_grace * 20))
    while [ -n "$processes_targets" ] && [ "$processes_tries" -gt 0 ]; do
      sleep 0.05
      processes_tries=$((processes_tries - 1))
      processes_targets=$(processes_left "$1")
    done
  done
  for processes_one in $1; do wait "$processes_one" 2>/dev/null || :; done
  [ -z "$processes_targets" ]
}

# processes_stop PID: ends a process started here, and its group, now.
processes_stop() { processes_end_groups "$1"; }

# processes_end: ends every process the script started, and what they
# started, and waits for them.
processes_end() {
  processes_end_groups "$processes_groups" || :
  processes_groups=
  { echo done >&9; } 2>/dev/null || :
  exec 9>&-
}

# The traps: at the end, and on a signal (the script then dies of it).
processes_finish() {
  [ -z "$processes_ended" ] || return 0
  processes_ended=1
  trap '' INT TERM HUP
  processes_end
  eval "$processes_exits" || :
}
processes_exit() {
  processes_status=$?
  processes_finish
  exit "$processes_status"
}
processes_signal() {
  processes_finish
  trap - "$1" EXIT
  kill -s "$1" $$
}
