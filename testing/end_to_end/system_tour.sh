#!/usr/bin/env bash
# The headless tour of the whole system, as a user would take it:
#   system_tour.sh BUILD OUT [--prove | --sequence FILE]
# installs the build into OUT/prefix, starts the local service with the demo
# seed, the host daemon and the application, signs in through the sign-in
# page and the callback scheme's handler (a second Vantrel process), mounts
# the account in the file manager, lists the mounted folder, opens one file
# and prints its first lines, and takes screenshots into OUT/screenshots.
# With --prove it then goes on as the end-to-end proof: the opened file
# matches the seed; a file written, renamed and moved to the Trash in the
# folder reaches the service; a reveal link handed to a second Vantrel
# process shows the item's folder; the file manager's script of an action
# opens the item's page; signing out leaves no domain registered and no token
# in the secret store. With --sequence it sets up as the proof does, and once
# the account is mounted runs the sequence FILE (sourced, qa_sequence.sh)
# instead of the proof's checks.
#
# Needs a D-Bus session with an unlocked keyring (scripts/keyring-session)
# and an X display (Xvfb). Everything else it makes lives in OUT (a home and
# the desktop's folders) or in a runtime folder of its own in the temporary
# folder, so no file of the user is touched. It stops everything it started
# when it ends, also on Ctrl+C.
# Exits 0 when the tour (or the proof) went through, 77 when FUSE is missing.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "$1" && pwd)"
mkdir -p "$2"
out="$(cd "$2" && pwd)"
prove=false
sequence=""
[ "${3:-}" = "--prove" ] && prove=true
if [ "${3:-}" = "--sequence" ]; then
  prove=true
  sequence="$(cd "$(dirname "${4:?--sequence needs a file}")" && pwd)/$(basename "$4")"
fi
# shellcheck source=testing/end_to_end/system_session.sh
source "$here/system_session.sh"

if [ ! -e /dev/fuse ]; then
  echo "vantrel: /dev/fuse is missing: the file manager view cannot be mounted here" >&2
  exit 77
fi

# ---- A desktop of its own ---------------------------------------------------------
prefix="$out/prefix"
logs="$out/logs"
shots="$out/screenshots"
# A view a killed run left mounted in the old home must not be walked into.
session_unmount_below "$out/home"
rm -rf "$out/home" "$out/runtime" "$logs" "$shots"
mkdir -p "$out/home" "$logs" "$shots"
# The runtime folder holds the programs' sockets, whose paths must stay short
# (108 bytes): it lives in the temporary folder, not in OUT.
runtime="$(mktemp -d "${TMPDIR:-/tmp}/vantrel-tour.XXXXXX")"
export HOME="$out/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_STATE_HOME="$HOME/.local/state"
export XDG_CACHE_HOME="$HOME/.cache" XDG_RUNTIME_DIR="$runtime"
export XDG_DATA_DIRS="$prefix/share:/usr/local/share:/usr/share"
# Names such as "Sign In…" travel as UTF-8 through every tool the tour uses;
# a machine without a locale would turn them into "?".
export LC_ALL=C.UTF-8
# Desktop detection would pick a desktop's own opener; this one has none.
unset XDG_CURRENT_DESKTOP DESKTOP_SESSION KDE_FULL_SESSION GNOME_DESKTOP_SESSION_ID
# GIO (xdg-open, xdg-mime, the programs' content types) uses the local file
# system directly: its virtual file system's daemons, where installed, would
# be started through the session bus, their trash backend among them, and
# outlive the tour.
export GIO_USE_VFS=local GIO_USE_VOLUME_MONITOR=unix
export VANTREL_DEMO_BROWSER_LOG="$logs/browser.log"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME/applications"
# What the session bus starts from now on (the accessibility bus) keeps its
# files in this home too.
dbus-update-activation-environment HOME XDG_CONFIG_HOME XDG_CACHE_HOME GIO_USE_VFS GIO_USE_VOLUME_MONITOR \
  2>/dev/null || true

# On a failure, what the windows said and the programs logged, before
# everything stops.
finish() {
  local status=$?
  if ((status != 0 && status != 77)); then
    echo "vantrel: the tour failed; the application's windows read:" >&2
    session_texts 2>/dev/null | sed 's/^/  | /' >&2 || true
    session_screenshot "$shots/failure.png" 2>/dev/null && echo "screen: $shots/failure.png" >&2
    for log in "$logs"/*.log; do
      [ -s "$log" ] && { echo "--- $log" >&2; tail -n 15 "$log" >&2; }
    done
  fi
  session_stop
  rm -rf "$runtime"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

step() { printf '\n== %s\n' "$*"; }

step "Installing into $prefix"
cmake --install "$build" --prefix "$prefix" >"$logs/install.log"
grep -q 'x-scheme-handler/com.vantrel.app' "$prefix/share/applications/vantrel.desktop"

# The browser of a machine without a display (headless_browser.sh), and a
# file manager that writes down the folders it was asked to show.
printf '#!/bin/sh\nprintf "%%s\\n" "$1" >>"%s"\n' "$logs/file-manager.log" >"$out/file-manager.sh"
chmod +x "$out/file-manager.sh"
desktop_entry() {  # name, command, handled types
  printf '[Desktop Entry]\nType=Application\nName=%s\nExec=%s %%u\nMimeType=%s\n' "$1" "$2" "$3" \
    >"$XDG_DATA_HOME/applications/$1.desktop"
}
desktop_entry vantrel-demo-browser "$here/headless_browser.sh" "x-scheme-handler/https;"
desktop_entry vantrel-demo-files "$out/file-manager.sh" "inode/directory;"
xdg-mime default vantrel-demo-browser.desktop x-scheme-handler/https
xdg-mime default vantrel-demo-files.desktop inode/directory

step "Starting the local Vantrel service with the demo account"
seed="$here/../fake_service/demo_seed.json"
if $prove; then
  # The proof reads the service's side with a bearer token of the demo user,
  # and keeps its secrets apart from any other test's.
  export VANTREL_DEMO_TOKEN="system-test-$RANDOM$RANDOM"
  export SESSION_KEYCHAIN_GROUP="TEAM.com.vantrel.system-test-$RANDOM$RANDOM"
  jq --arg token "$VANTREL_DEMO_TOKEN" '.users[0].accessToken = $token' "$seed" >"$out/seed.json"
  seed="$out/seed.json"
  rm -rf "$out/service-state"
fi
session_start_service "$build" "$seed" "$out/service-state"
export VANTREL_DEMO_AUTHORITY="$SERVICE_AUTHORITY"
session_say "service on 127.0.0.1:$SERVICE_PORT (sign-in page https://localhost:$SERVICE_PORT)"
session_write_demo_bundle "$prefix"

step "Starting the host daemon and the application"
session_start_daemon "$prefix" "$logs/daemon.log"
session_start_app "$prefix" "$logs/application.log"
session_wait 60 "the settings window" sh -c 'xwininfo -root -tree | grep -q "\"Vantrel Settings\""'
session_screenshot "$shots/1-signed-out.png"

step "Signing in through the sign-in page"
session_press "Sign In…"
session_wait 60 "the sign-in to finish" session_press_once "Mount" || {
  cat "$logs/browser.log" >&2 || true
  exit 1
}
session_say "signed in as demo@vantrel.test; pressed \"Mount\""

step "Mounting the account in the file manager"
mounted() {
  local mount
  mount="$(awk -v below="$HOME/Vantrel/" 'index($2, below) == 1 { print $2; exit }' /proc/self/mounts)"
  [ -n "$mount" ] || return 1
  MOUNT="$(printf '%b' "$mount")"  # /proc/self/mounts writes a space as \040
  [ -n "$(ls -A "$MOUNT" 2>/dev/null)" ]
}
session_wait 120 "the mounted folder" mounted
session_say "mounted at $MOUNT"
session_screenshot "$shots/2-mounted.png"
session_press Workspaces "page tab"
workspaces_listed() { session_texts | grep -q "Research"; }
session_wait 60 "the workspaces' list" workspaces_listed
session_screenshot "$shots/3-workspaces.png"
session_press General "page tab"

step "The mounted folder"
session_wait 60 "the workspaces' files" sh -c "find '$MOUNT' -maxdepth 3 -name 'Welcome.txt' | grep -q ."
(cd "$MOUNT" && find . -mindepth 1 -maxdepth 3 -path './.Trash-*' -prune -o -print | sort | sed 's|^\./|  |')

welcome="$(find "$MOUNT" -maxdepth 3 -name 'Welcome.txt' | head -1)"
step "Opening ${welcome#"$MOUNT"/}"
head -n 3 "$welcome" | sed 's/^/  | /'

if ! $prove; then
  step "Screenshots"
  session_say "$shots/1-signed-out.png"
  session_say "$shots/2-mounted.png"
  session_say "$shots/3-workspaces.png"
  exit 0
fi

# ---- The proof --------------------------------------------------------------------------
step "Checking what the service holds"
api() {  # path: GET on the service's API as the demo user
  curl -sS --fail --cacert "$SERVICE_AUTHORITY" --connect-to "api.vantrel.test:443:127.0.0.1:$SERVICE_PORT" \
    -H "Authorization: Bearer $VANTREL_DEMO_TOKEN" "https://api.vantrel.test/v1$1"
}
expected="$(jq -r '.workspaces[0].files[] | select(.path == "Welcome.txt") | .contents' "$seed")"
[ "$(cat "$welcome")" = "$(printf '%s' "$expected")" ] || session_fail "the opened file differs from the seed"
session_say "the opened file matches the seed"

workspace_folder="$(dirname "$welcome")"
workspace_id="$(api /me | jq -r '.workspaces[] | select(.name == "Design") | .id')"
root_id="$(api /me | jq -r '.workspaces[] | select(.name == "Design") | .rootId')"
names_on_service() { api "/workspaces/$workspace_id/items/$root_id/children" | jq -r '.items[].name'; }
service_has() { names_on_service | grep -qxF "$1"; }
service_lacks() { ! names_on_service | grep -qxF "$1"; }

if [ -n "$sequence" ]; then
  # shellcheck source=testing/end_to_end/qa_sequence.sh
  source "$sequence"
  exit 0
fi

printf 'Written in the mounted folder.\n' >"$workspace_folder/Draft.txt"
session_wait 60 "the new file on the service" service_has Draft.txt
mv "$workspace_folder/Draft.txt" "$workspace_folder/Final.txt"
session_wait 60 "the renamed file on the service" service_has Final.txt
trash="$MOUNT/.Trash-$(id -u)"
printf '[Trash Info]\nPath=%s\nDeletionDate=%s\n' "${workspace_folder#"$MOUNT"/}/Final.txt" "$(date +%Y-%m-%dT%H:%M:%S)" \
  >"$trash/info/Final.txt.trashinfo"
final_id="$(api "/workspaces/$workspace_id/items/$root_id/children" | jq -r '.items[] | select(.name == "Final.txt") | .id')"
mv "$workspace_folder/Final.txt" "$trash/files/Final.txt"
in_service_trash() { api "/workspaces/$workspace_id/items/$final_id?view=provider" | jq -e '.trashRootId != null'; }
session_wait 60 "the file to be in the service's trash" in_service_trash
service_lacks Final.txt
session_say "a file written, renamed and trashed in the folder reached the service"

step "Revealing an item from a link"
item_id="$(api "/workspaces/$workspace_id/items/$root_id/children" | jq -r '.items[] | select(.name == "Welcome.txt") | .id')"
"$(session_bundle "$prefix")/Contents/bin/Vantrel" "vantrel-staging://reveal/$workspace_id/$item_id"
session_wait 60 "the file manager to show the item's folder" grep -qF "$workspace_folder" "$logs/file-manager.log"
session_say "the reveal link showed $(tail -1 "$logs/file-manager.log")"

step "Running an action from the file manager"
# The file manager's menu entries call the installed actions on the demo
# bundle: the Nautilus script, in the selection's folder with its name.
"$prefix/bin/vantrel-fp" actions -- "$welcome" | grep -q '^com.vantrel.view-on-web ' ||
  session_fail "the demo bundle offers no view-on-web action"
(cd "$workspace_folder" && "$prefix/share/vantrel/nautilus-scripts/View on Vantrel Website" Welcome.txt)
page="https://localhost:$SERVICE_PORT/workspaces/$workspace_id/items/$item_id"
session_wait 60 "the browser to open the item's page" grep -qxF "browser: opening $page" "$logs/browser.log"
session_say "\"View on Vantrel Website\" opened $page"

step "Signing out"
has_token() { secret-tool search --all group "$SESSION_KEYCHAIN_GROUP" 2>&1 | grep -q .; }
session_wait 60 "the token in the secret store while signed in" has_token
session_press "Sign Out"
no_domain() { [ -z "$("$prefix/bin/vantrel-fp" domains)" ]; }
no_token() { ! has_token; }
session_wait 60 "no domain to be registered" no_domain
session_wait 60 "no token in the secret store" no_token
session_say "signed out: nothing registered, no token in the secret store"
