#!/bin/sh
# The program on a real X server (Xvfb): with a tray host (trayer) its icon is
# embedded in the tray and no window opens; without one the settings window
# opens at start. The tray is tried with a light and with a dark panel, and
# each is saved as screenshots/tray-<light|dark>.png (four times enlarged)
# in the working folder. Usage: tray_check.sh <path of Vantrel>. Exits 77
# (skipped) when xvfb-run, trayer, xwininfo, xwd or netpbm is missing.
set -u
program="$1"
panel_width=120
panel_height=24
screen_width=800

# The panel's picture, cut from the screen and enlarged.
shoot_panel() {
  mkdir -p screenshots
  xwd -root -silent | xwdtopnm 2>/dev/null |
    pnmcut -left $((screen_width - panel_width)) -top 0 -width $panel_width -height $panel_height |
    pnmenlarge 4 | pnmtopng >"screenshots/tray-$1.png"
}

if [ "${2:-}" = inside ]; then
  mode="$3"
  case "$mode" in
    light) tint=0xf6f5f4 ;;
    dark) tint=0x1d1d1d ;;
    *) tint="" ;;
  esac
  if [ -n "$tint" ]; then
    trayer --edge top --align right --widthtype pixel --width $panel_width --height $panel_height \
      --transparent true --alpha 0 --tint "$tint" &
    tray=$!
    sleep 1
  fi
  "$program" >/dev/null 2>&1 &
  app=$!
  # Wait up to 20 s for what the mode expects.
  found=false
  for _ in $(seq 40); do
    windows=$(xwininfo -root -tree)
    if [ -n "$tint" ]; then
      echo "$windows" | grep -A20 '"panel"' | grep -q '"Vantrel": ("Vantrel" "Vantrel")' && found=true
    else
      echo "$windows" | grep -q '"Vantrel Settings"' && found=true
    fi
    $found && break
    sleep 0.5
  done
  if [ -n "$tint" ] && $found; then
    sleep 1  # the icon's first paint
    shoot_panel "$mode"
  fi
  kill "$app"
  [ -n "$tint" ] && kill "$tray"
  if [ -n "$tint" ]; then
    $found || { echo "no icon in the tray"; exit 1; }
    echo "$windows" | grep -q '"Vantrel Settings"' && { echo "a window opened beside the tray icon"; exit 1; }
  else
    $found || { echo "no settings window without a tray"; exit 1; }
  fi
  exit 0
fi

for tool in xvfb-run trayer xwininfo xwd xwdtopnm pnmcut pnmenlarge pnmtopng; do
  command -v "$tool" >/dev/null || { echo "$tool is missing"; exit 77; }
done
runtime=$(mktemp -d)
trap 'rm -rf "$runtime"' EXIT
chmod 700 "$runtime"
export XDG_RUNTIME_DIR="$runtime"
unset QT_QPA_PLATFORM
for mode in light dark notray; do
  xvfb-run -a -s "-screen 0 ${screen_width}x600x24" "$0" "$program" inside "$mode" || { echo "failed: $mode"; exit 1; }
done
echo "tray icon with a tray host on light and dark panels, settings window without one"
