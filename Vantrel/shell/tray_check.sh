#!/bin/sh
# The program on a real X server (Xvfb): with a tray host (trayer) its icon is
# embedded in the tray and no window opens; without one the settings window
# opens at start. Usage: tray_check.sh <path of Vantrel>. Exits 77 (skipped)
# when xvfb-run, trayer or xwininfo is missing.
set -u
program="$1"
if [ "${2:-}" = inside ]; then
  mode="$3"
  if [ "$mode" = tray ]; then
    trayer --edge top --align right --widthtype pixel --width 120 --height 24 &
    tray=$!
    sleep 1
  fi
  "$program" >/dev/null 2>&1 &
  app=$!
  # Wait up to 20 s for what the mode expects.
  for _ in $(seq 40); do
    windows=$(xwininfo -root -tree)
    if [ "$mode" = tray ]; then
      echo "$windows" | grep -A20 '"panel"' | grep -q '"Vantrel": ("Vantrel" "Vantrel")' && break
    else
      echo "$windows" | grep -q '"Vantrel Settings"' && break
    fi
    sleep 0.5
  done
  kill "$app"
  [ "$mode" = tray ] && kill "$tray"
  if [ "$mode" = tray ]; then
    echo "$windows" | grep -A20 '"panel"' | grep -q '"Vantrel": ("Vantrel" "Vantrel")' || { echo "no icon in the tray"; exit 1; }
    echo "$windows" | grep -q '"Vantrel Settings"' && { echo "a window opened beside the tray icon"; exit 1; }
  else
    echo "$windows" | grep -q '"Vantrel Settings"' || { echo "no settings window without a tray"; exit 1; }
  fi
  exit 0
fi

for tool in xvfb-run trayer xwininfo; do
  command -v "$tool" >/dev/null || { echo "$tool is missing"; exit 77; }
done
runtime=$(mktemp -d)
trap 'rm -rf "$runtime"' EXIT
chmod 700 "$runtime"
export XDG_RUNTIME_DIR="$runtime"
unset QT_QPA_PLATFORM
for mode in tray notray; do
  xvfb-run -a -s "-screen 0 800x600x24" "$0" "$program" inside "$mode" || { echo "failed: $mode"; exit 1; }
done
echo "tray icon with a tray host, settings window without one"
