# The whole system on one machine, as processes: the local Vantrel service
# (the fake service with the demo seed), the host daemon and the application,
# installed in a prefix whose bundles are pointed at the local service.
# Sourced (bash) by scripts/run and by the end-to-end system test; every
# function fails (non-zero, a message on stderr) rather than wait forever.
#
#   session_start_service BUILD SEED STATE_FOLDER   SERVICE_PID, SERVICE_PORT, SERVICE_AUTHORITY
#   session_write_demo_bundle PREFIX                 the demo's Info.json files
#   session_start_daemon PREFIX LOG                  DAEMON_PID
#   session_start_app PREFIX LOG                     APP_PID
#   session_press NAME [ROLE]                        presses the application's button NAME
#   session_wait SECONDS WHAT COMMAND...             until COMMAND succeeds
#   session_screenshot FILE                          the settings window as PNG
#   session_stop                                     ends what was started, unmounts
#
# The session's processes are recorded in SESSION_PIDS and only those are
# ever signalled.

SESSION_PIDS=()
SESSION_MOUNTS_BELOW=""

session_say() { printf '%s\n' "$*"; }
session_fail() { printf 'vantrel: %s\n' "$*" >&2; return 1; }

# session_wait SECONDS WHAT COMMAND...: polls COMMAND until it succeeds.
session_wait() {
  local seconds="$1" what="$2"; shift 2
  local deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || { session_fail "gave up waiting for $what after $seconds s"; return 1; }
    sleep 0.2
  done
}

# The installed bundle of a prefix.
session_bundle() { printf '%s/lib/vantrel/Vantrel.app' "$1"; }

session_start_service() {
  local build="$1" seed="$2" state="$3" out
  out="$(mktemp)"
  "$build/testing/fake_service/vantrel-fake-service" --seed "$seed" --state "$state" --lifetime 86400 >"$out" &
  SERVICE_PID=$!
  SESSION_PIDS+=("$SERVICE_PID")
  session_wait 60 "the local service" grep -q '^ca=' "$out" || { rm -f "$out"; return 1; }
  SERVICE_PORT="$(sed -n 's/^port=//p' "$out")"
  local authority
  authority="$(sed -n 's/^ca=//p' "$out")"
  rm -f "$out"
  # The service removes its authority file when it stops; the bundles name a
  # copy of their own.
  SERVICE_AUTHORITY="$state/authority.pem"
  cp "$authority" "$SERVICE_AUTHORITY"
}

# The keys a demo bundle sets on top of the shipped ones: the environment of
# the local service and the routing keys that reach it.
session_demo_keys() {
  cat <<EOF
{
  "VantrelMode": "staging",
  "VantrelAPIURL": "https://api.vantrel.test/v1",
  "VantrelKeychainGroup": "${SESSION_KEYCHAIN_GROUP:-TEAM.com.vantrel.shared}",
  "VantrelWorkOSClientID": "client_vantrel_test",
  "VantrelFinderPushMode": "off",
  "VantrelWebOrigin": "https://localhost:$SERVICE_PORT",
  "VantrelSignInServiceURL": "https://localhost:$SERVICE_PORT",
  "VantrelTrustedAuthorities": "$SERVICE_AUTHORITY",
  "VantrelLoopbackRoutes": {"api.vantrel.test": $SERVICE_PORT, "storage.vantrel.test": $SERVICE_PORT}
}
EOF
}

# Points the installed bundles of PREFIX at the local service: each Info.json
# keeps every key the build shipped in it (the extension's actions among
# them) and takes the demo's keys over it.
session_write_demo_bundle() {
  local bundle info keys
  bundle="$(session_bundle "$1")"
  keys="$(session_demo_keys)" || return 1
  for info in "$bundle/Contents/Info.json" "$bundle/Contents/PlugIns/VantrelFileProvider.appex/Contents/Info.json"; do
    [ -f "$info" ] || { session_fail "$info is not installed"; return 1; }
    if ! jq --argjson demo "$keys" '. + $demo' "$info" >"$info.demo" || ! mv "$info.demo" "$info"; then
      rm -f "$info.demo"
      session_fail "could not write the demo's $info"
      return 1
    fi
  done
}

session_start_daemon() {
  local prefix="$1" log="$2"
  "$prefix/bin/vantrel-fileproviderd" >"$log" 2>&1 &
  DAEMON_PID=$!
  SESSION_PIDS+=("$DAEMON_PID")
  SESSION_MOUNTS_BELOW="$HOME/Vantrel"
  session_wait 60 "the host daemon's socket" test -S "$XDG_RUNTIME_DIR/vantrel/fileproviderd.sock"
}

session_start_app() {
  local prefix="$1" log="$2"
  # The accessibility bus carries the application's widgets to session_press.
  export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_ACCESSIBILITY=1
  "$(session_bundle "$prefix")/Contents/bin/Vantrel" >"$log" 2>&1 &
  APP_PID=$!
  SESSION_PIDS+=("$APP_PID")
}

# ---- The application's widgets over the accessibility bus (AT-SPI) ----------

session_a11y_bus() {
  gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus --method org.a11y.Bus.GetAddress |
    sed -n "s/^('\(.*\)',)$/\1/p"
}

session_a11y() {  # bus-name path method arguments...
  local name="$1" path="$2" method="$3"; shift 3
  gdbus call --address "$SESSION_A11Y" --timeout 5 --dest "$name" --object-path "$path" --method "$method" "$@"
}

# "(name, path)" pairs of an accessible's children, one per line.
session_a11y_children() {
  session_a11y "$1" "$2" org.a11y.atspi.Accessible.GetChildren | grep -o "('[^']*', [a-z ]*'[^']*')" |
    sed "s/('\([^']*\)', [a-z ]*'\([^']*\)')/\1 \2/"
}

# The running application's accessible root: "<bus name> <path>".
session_a11y_app() {
  local name path
  while read -r name path; do
    if session_a11y "$name" "$path" org.freedesktop.DBus.Properties.Get org.a11y.atspi.Accessible Name |
      grep -q "'Vantrel'"; then
      printf '%s %s\n' "$name" "$path"
      return 0
    fi
  done < <(session_a11y_children org.a11y.atspi.Registry /org/a11y/atspi/accessible/root)
  return 1
}

# Whether an accessible is showing and enabled: bits 25 and 8 of the first
# word of its state set, as Qt's bridge sets them (a hidden widget lacks 25, a
# disabled one 8).
session_a11y_usable() {
  local states
  states="$(session_a11y "$1" "$2" org.a11y.atspi.Accessible.GetState | grep -o 'uint32 [0-9]*' | head -1)"
  states="${states#uint32 }"
  [ -n "$states" ] && (((states >> 25) & 1)) && (((states >> 8) & 1))
}

# Visits the application's accessible objects breadth first, calling VISIT
# with each one's bus name and path; stops at the first for which VISIT
# succeeds (and succeeds then), else fails (1) once all were visited. Fails
# with 2 when the application's objects cannot be reached.
session_a11y_find() {
  local visit="$1" app name path queue=()
  [ -n "${SESSION_A11Y:-}" ] || SESSION_A11Y="$(session_a11y_bus)" || return 2
  app="$(session_a11y_app)" || return 2
  queue=("$app")
  while ((${#queue[@]})); do
    read -r name path <<<"${queue[0]}"
    queue=("${queue[@]:1}")
    "$visit" "$name" "$path" && return 0
    while read -r child; do [ -n "$child" ] && queue+=("$child"); done < <(session_a11y_children "$name" "$path")
  done
  return 1
}

# Presses (once) the first showing, enabled control called NAME whose role is
# ROLE (default: a push button; "page tab" for a tab).
session_press_once() {
  local wanted="$1" role="${2:-push button}"
  press_if_wanted() {
    session_a11y "$1" "$2" org.a11y.atspi.Accessible.GetRoleName | grep -qF "'$role'" &&
      session_a11y "$1" "$2" org.freedesktop.DBus.Properties.Get org.a11y.atspi.Accessible Name |
      grep -qF "'$wanted'" && session_a11y_usable "$1" "$2" || return 1
    session_a11y "$1" "$2" org.a11y.atspi.Action.DoAction 0 >/dev/null
  }
  session_a11y_find press_if_wanted
}

# The names of the application's showing labels and buttons, one per line:
# what a user reads in its windows.
session_texts() {
  print_if_text() {
    local role
    role="$(session_a11y "$1" "$2" org.a11y.atspi.Accessible.GetRoleName)"
    if [[ "$role" == *"'label'"* || "$role" == *"'push button'"* ]] && session_a11y_usable "$1" "$2"; then
      session_a11y "$1" "$2" org.freedesktop.DBus.Properties.Get org.a11y.atspi.Accessible Name |
        sed -n "s/^(<'\(.*\)'>,)$/\1/p" | grep .
    fi
    return 1  # every object is visited
  }
  local status=0
  session_a11y_find print_if_text || status=$?
  ((status != 2))
}

session_press() {
  session_wait 60 "\"$1\"" session_press_once "$@"
}

# The settings window as PNG (the whole screen when it is not open).
session_screenshot() {
  local window=(-root)
  xwininfo -name "Vantrel Settings" >/dev/null 2>&1 && window=(-name "Vantrel Settings")
  xwd "${window[@]}" -silent | xwdtopnm 2>/dev/null | pnmtopng >"$1"
}

# ---- Stopping -------------------------------------------------------------------

session_stop() {
  local pid
  # Last started first: the application, then the daemon (which unmounts its
  # views on SIGTERM), then the service.
  for ((i = ${#SESSION_PIDS[@]} - 1; i >= 0; i--)); do
    pid="${SESSION_PIDS[i]}"
    kill -TERM "$pid" 2>/dev/null || continue
    for _ in $(seq 150); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  SESSION_PIDS=()
  # A view left mounted by a daemon that did not stop in time.
  [ -z "$SESSION_MOUNTS_BELOW" ] || session_unmount_below "$SESSION_MOUNTS_BELOW"
}

# Unmounts every mount below FOLDER (lazily, so a busy one goes too).
session_unmount_below() {
  local mount
  while read -r mount; do
    mount="$(printf '%b' "$mount")"  # /proc/self/mounts writes a space as \040
    fusermount3 -u -z "$mount" 2>/dev/null || umount -l "$mount" 2>/dev/null || true
  done < <(awk -v below="$1/" 'index($2, below) == 1 { print $2 }' /proc/self/mounts)
}
