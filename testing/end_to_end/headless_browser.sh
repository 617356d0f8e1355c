#!/usr/bin/env bash
# A browser for a machine without a display: registered as the handler of
# https links in a headless session, it does what a user does on the local
# service's sign-in page (open it, press Continue) and hands the page's
# redirect to the callback scheme back to the desktop (xdg-open), which starts
# the program registered for that scheme with the URL, as a browser would.
# Any other page (an item on the website) is only shown: written to the log.
#   headless_browser.sh URL
# Trusts only the authority in $VANTREL_DEMO_AUTHORITY besides the system's.
set -euo pipefail
url="$1"
log="${VANTREL_DEMO_BROWSER_LOG:-/dev/null}"
echo "browser: opening ${url%%\?*}" >>"$log"
page="$(curl -sS --cacert "$VANTREL_DEMO_AUTHORITY" "$url")" || { echo "browser: the page did not load" >>"$log"; exit 1; }
grep -q '<form method="post"' <<<"$page" || { echo "browser: shown" >>"$log"; exit 0; }
# Continue: the form posts the request's items back to the page.
query="${url#*\?}"
# The Location field exactly as sent (curl's own reading of it would add a
# "/" path to the callback).
callback="$(curl -sS --cacert "$VANTREL_DEMO_AUTHORITY" -o /dev/null -D - \
  -H 'Content-Type: application/x-www-form-urlencoded' --data "$query" "${url%%\?*}" |
  sed -n 's/^[Ll]ocation: *\(.*\)\r$/\1/p')"
[ -n "$callback" ] || { echo "browser: the page did not redirect" >>"$log"; exit 1; }
echo "browser: redirected to ${callback%%\?*}" >>"$log"
exec xdg-open "$callback"
