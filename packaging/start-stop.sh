#!/bin/sh
# Starts and stops tunnel-ui, the management service of the Cloudflare Tunnel
# app, as whatever user the appliance runs the app as (no root needed).
#
# Usage: start-stop.sh start|stop|restart|status
#
#   start    starts <app>/tunnel-ui by its path in the background, its log
#            (standard error) in <app>/tunnel-ui.log, the port from
#            <app>/tunnel-ui.conf; fails when tunnel-ui ends at once
#   stop     SIGTERM to tunnel-ui, then waits for it and for the connector it
#            ran to end (SIGKILL to what is left after a while)
#   restart  stop, then start
#   status   exit status 0 while it runs, 3 when it does not
#
# The log moves to tunnel-ui.log.1 once it passes 1 MiB (one old log is kept).
# start, stop and restart run one at a time; a second one waits for the first.
# Where the system has flock (util-linux and BusyBox both do), each holds an
# flock on the file .start-stop.flock in the app directory, which the kernel
# releases when its holder ends; elsewhere it holds the lock directory
# .start-stop.lock.

set -u
LC_ALL=C # byte counts for the log size, plain messages
export LC_ALL
unset CDPATH # cd goes where it is told, and prints nothing

app=$(cd -- "$(dirname -- "$0")" && pwd) || exit 1
exe="$app/tunnel-ui"
conf="$app/tunnel-ui.conf"
log="$app/tunnel-ui.log"
pidfile="$app/tunnel-ui.pid"
fifo="$app/.tunnel-ui.log.fifo"
lockdir="$app/.start-stop.lock"
lockfile="$app/.start-stop.flock"
connector="$app/bin/cloudflared-amd64"
log_limit=1048576
stop_wait=15     # seconds for tunnel-ui to end after SIGTERM (it needs at most 5)
connector_wait=6 # seconds more for its connector, which it has sent SIGTERM
lock_wait=60     # seconds to wait for another start, stop or restart (at most ~25 s)

if sleep 0.01 2>/dev/null; then
  tick=0.1 ticks=10
else
  tick=1 ticks=1
fi

say() { printf 'tunnel-ui: %s\n' "$*"; }
die() {
  printf 'tunnel-ui: %s\n' "$*" >&2
  exit 1
}

# The path a process was started by; empty once it has ended.
argv0() {
  tr '\0' '\n' 2>/dev/null <"/proc/$1/cmdline" | head -n 1
}

# True while process $1 lives and was started by the path $2: a pid file can
# outlive its process, and its number may belong to another one since.
alive() {
  kill -0 "$1" 2>/dev/null || return 1
  [ -d /proc/self ] || return 0
  [ "$(argv0 "$1")" = "$2" ]
}

# Sets pid when the pid file names our running tunnel-ui.
running() {
  pid=$(head -n 1 "$pidfile" 2>/dev/null) || pid=
  case "$pid" in
    '' | *[!0-9]*) return 1 ;;
  esac
  alive "$pid" "$exe"
}

# The connectors that process $1 runs.
connectors() {
  parent=$1
  [ -d /proc/self ] || return 0
  for stat in /proc/[0-9]*/stat; do
    line=
    read -r line 2>/dev/null <"$stat" || [ -n "$line" ] || continue
    # "pid (name) state ppid ...": the name may hold blanks. Split on purpose.
    # shellcheck disable=SC2086
    set -- ${line##*) }
    [ "${2-}" = "$parent" ] || continue
    p=${stat#/proc/}
    p=${p%/stat}
    [ "$(argv0 "$p")" = "$connector" ] && echo "$p"
  done
}

# Waits up to $1 seconds until none of the processes $3... started by the
# path $2 lives; false when some still do.
wait_gone() {
  n=$(($1 * ticks))
  path=$2
  shift 2
  while :; do
    left=
    for p in "$@"; do
      alive "$p" "$path" && left=1
    done
    [ -z "$left" ] && return 0
    [ "$n" -le 0 ] && return 1
    n=$((n - 1))
    sleep "$tick"
  done
}

# True while our own child $2 still runs after $1 seconds; false once it has
# ended. Not alive(): the child may still be between fork and exec, showing
# this script's path rather than tunnel-ui's, and once ended it stays a zombie
# (which kill -0 finds) until waited for. Its number cannot pass to another
# process before that.
child_runs() {
  n=$(($1 * ticks))
  while :; do
    kill -0 "$2" 2>/dev/null || return 1
    if [ -r "/proc/$2/stat" ]; then
      line=
      read -r line 2>/dev/null <"/proc/$2/stat" || [ -n "$line" ] || return 1
      # "pid (name) state ...": split on purpose.
      # shellcheck disable=SC2086
      set -- "$1" "$2" ${line##*) }
      [ "${3-}" = Z ] && return 1
    fi
    [ "$n" -le 0 ] && return 0
    n=$((n - 1))
    sleep "$tick"
  done
}

# Copies tunnel-ui's standard error into the log line by line, moving the log
# to tunnel-ui.log.1 past the limit. Ends when tunnel-ui and everything it
# started have closed the stream; signals sent to the whole group do not end
# it before that, so the last lines are kept.
rotate() {
  trap '' HUP INT TERM
  size=$(wc -c 2>/dev/null <"$log" | tr -cd 0-9)
  [ -n "$size" ] || size=0
  while IFS= read -r line || [ -n "$line" ]; do
    printf '%s\n' "$line" >>"$log"
    size=$((size + ${#line} + 1))
    if [ "$size" -ge "$log_limit" ]; then
      mv -f "$log" "$log.1"
      size=0
    fi
  done
}

# Who a process is: its number, its start time and the boot it runs in, so
# that a number taken by another process since (or after a reboot) does not
# pass for it. Empty once it has ended; the number alone without /proc.
identity() {
  [ -d /proc/self ] || {
    kill -0 "$1" 2>/dev/null && echo "$1"
    return 0
  }
  line=
  read -r line 2>/dev/null <"/proc/$1/stat" || [ -n "$line" ] || return 0
  # "pid (name) state ppid ...": the start time is the 22nd field, the 20th
  # after the name. Split on purpose.
  # shellcheck disable=SC2086
  set -- "$1" ${line##*) }
  boot=$(cat /proc/sys/kernel/random/boot_id 2>/dev/null)
  echo "$1 ${21-} $boot"
}

# Takes the lock, waiting while another start, stop or restart holds it:
# the flock where there is flock, else the lock directory.
lock() {
  if command -v flock >/dev/null 2>&1; then
    lock_file
  else
    lock_dir
  fi
}

# Holds an flock on the lock file on descriptor 9 until this script ends
# (each program it starts in the background gets 9 closed, so none holds it
# longer). No holder can outlive its lock, so there is nothing stale to take
# over. Where the file cannot be made (a read-only app directory) it goes on
# without one: nothing can be started there.
lock_file() {
  [ -e "$lockfile" ] || (: >>"$lockfile") 2>/dev/null || return 0
  # In a subshell: a failed redirection would end the shell itself.
  (exec 9<"$lockfile") 2>/dev/null || return 0
  exec 9<"$lockfile"
  n=$((lock_wait * ticks))
  until flock -n 9; do
    [ "$n" -le 0 ] && die "another start, stop or restart is running; try again later"
    n=$((n - 1))
    sleep "$tick"
  done
}

# Takes the lock directory. A lock whose holder is gone (killed, or the
# machine went down) is taken over. Where none can be made (a read-only app
# directory) it goes on without one: nothing can be started there.
lock_dir() {
  me=$(identity $$)
  n=$((lock_wait * ticks))
  missing=0
  while ! mkdir "$lockdir" 2>/dev/null; do
    holder=
    if [ -d "$lockdir" ]; then
      holder=$(cat "$lockdir/pid" 2>/dev/null) || holder=
      if [ -n "$holder" ]; then
        missing=0
        [ "$(identity "${holder%% *}")" = "$holder" ] || take_over "$holder"
      else
        # Between its holder's mkdir and pid file, or left there by a crash.
        missing=$((missing + 1))
        [ "$missing" -gt $((5 * ticks)) ] && take_over ""
      fi
    elif [ ! -w "$app" ]; then
      return 0
    fi
    if [ "$n" -le 0 ]; then
      die "another start, stop or restart is running${holder:+ (pid ${holder%% *})}; try again later"
    fi
    n=$((n - 1))
    sleep "$tick"
  done
  trap 'rm -rf "$lockdir"' EXIT
  trap 'exit 1' HUP INT TERM
  printf '%s\n' "$me" >"$lockdir/pid" || die "cannot write $lockdir/pid"
}

# Removes a stale lock that named $1 when it was read: it is moved aside
# first, and put back if another script has taken it meanwhile.
take_over() {
  aside="$lockdir.stale.$$"
  mv "$lockdir" "$aside" 2>/dev/null || return 0
  if [ "$(cat "$aside/pid" 2>/dev/null)" = "$1" ]; then
    rm -rf "$aside"
  else
    mv "$aside" "$lockdir" 2>/dev/null || rm -rf "$aside"
  fi
  missing=0
}

# The port from the settings file (the last PORT= line), exported for
# tunnel-ui; without one, a port the appliance set is left as it is.
choose_port() {
  [ -f "$conf" ] || return 0
  port=$(sed -n 's/^[[:space:]]*PORT[[:space:]]*=[[:space:]]*\([^[:space:]#]*\)[[:space:]]*$/\1/p' \
    "$conf" | tail -n 1)
  [ -n "$port" ] || return 0
  case "$port" in
    *[!0-9]*) say "PORT=$port in $conf is not a number; tunnel-ui uses 38083" ;;
    *)
      if [ "${#port}" -gt 5 ] || [ "$port" -lt 1025 ] || [ "$port" -gt 65535 ]; then
        say "PORT=$port in $conf is outside 1025-65535; tunnel-ui uses 38083"
      fi
      ;;
  esac
  BRIMVALE_TUNNEL_UI_PORT=$port
  export BRIMVALE_TUNNEL_UI_PORT
}

# The names the page answers to besides the machine's own (the last HOSTS=
# line), exported for tunnel-ui.
choose_hosts() {
  [ -f "$conf" ] || return 0
  hosts=$(sed -n 's/^[[:space:]]*HOSTS[[:space:]]*=[[:space:]]*\([^[:space:]#]*\)[[:space:]]*$/\1/p' \
    "$conf" | tail -n 1)
  [ -n "$hosts" ] || return 0
  BRIMVALE_TUNNEL_UI_HOSTS=$hosts
  export BRIMVALE_TUNNEL_UI_HOSTS
}

start() {
  if running; then
    say "already running (pid $pid)"
    return 0
  fi
  if [ ! -f "$exe" ] || [ ! -x "$exe" ]; then
    die "$exe is missing or not executable"
  fi
  # In a subshell: a failed redirection would end the shell itself.
  (: >>"$log") 2>/dev/null || die "cannot write $log: is the app directory writable?"
  choose_port
  choose_hosts
  cd -- "$app" || die "cannot enter $app"

  # tunnel-ui writes to a pipe that rotate() reads; once both ends are open
  # the pipe's name is not needed any more.
  rm -f "$fifo"
  mkfifo -m 600 "$fifo" || die "cannot create $fifo"
  trap '' HUP # outlive the session that started us
  # Redirected by exec: the shell keeps no copy of our own output open in it.
  (
    exec <"$fifo" >/dev/null 2>&1 9<&-
    rotate
  ) &
  exec 3>"$fifo"
  rm -f "$fifo"
  "$exe" </dev/null >/dev/null 2>&3 3>&- 9<&- &
  pid=$!
  exec 3>&-
  if ! echo "$pid" >"$pidfile"; then
    kill -TERM "$pid"
    die "cannot write $pidfile"
  fi

  # A fatal start-up error ends it at once, its reason the last log line.
  if ! child_runs 1 "$pid"; then
    wait "$pid"
    rc=$?
    rm -f "$pidfile"
    sleep "$tick" # let the last line reach the log
    die "tunnel-ui failed to start (exit status $rc): $(tail -n 1 "$log")"
  fi
  say "started (pid $pid), log in $log"
}

stop() {
  if ! running; then
    rm -f "$pidfile"
    say "not running"
    return 0
  fi
  kids=$(connectors "$pid")
  kill -TERM "$pid" 2>/dev/null
  if ! wait_gone "$stop_wait" "$exe" "$pid"; then
    say "still running after $stop_wait s; killing it"
    kill -KILL "$pid" 2>/dev/null
    wait_gone 2 "$exe" "$pid"
  fi
  # tunnel-ui sent its connector SIGTERM; the kill it would have sent 4 s
  # later ended with it, so that falls to us.
  # shellcheck disable=SC2086 # one word per process
  if [ -n "$kids" ] && ! wait_gone "$connector_wait" "$connector" $kids; then
    for p in $kids; do
      alive "$p" "$connector" && kill -KILL "$p" 2>/dev/null
    done
    say "connector still running after $connector_wait s; killed it"
  fi
  rm -f "$pidfile"
  say "stopped"
}

status() {
  if running; then
    say "running (pid $pid)"
    return 0
  fi
  say "not running"
  return 3
}

case "${1-}" in
  start) lock && start ;;
  stop) lock && stop ;;
  restart) lock && stop && start ;;
  status) status ;;
  *)
    echo "usage: $0 start|stop|restart|status" >&2
    exit 2
    ;;
esac
