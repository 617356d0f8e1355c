# The QA sequence: the mounted folder used by the programs people use on it,
# each step followed by a byte-for-byte comparison of the service's side with
# the local tree. Sourced by system_tour.sh --sequence once the account is
# mounted, with what the proof has at hand: MOUNT, workspace_folder (the
# Design workspace's folder), workspace_id, root_id, api, out, logs and the
# service's SERVICE_PID, SERVICE_PORT, SERVICE_AUTHORITY and
# VANTREL_DEMO_TOKEN.
#
# Steps, each in a folder of its own below qa/ in the workspace:
#   clones    git clone of a local 50-commit repository, two at a time, each
#             followed by git status and git fsck
#   rsync     rsync -a of a tree of small files, twice: the second copies nothing
#   tar       tar x of an archive whose names are decomposed (NFD)
#   gedit     a save through .goutputstream-XXXXXX renamed over the file
#   vim       a save by vim (swap file, backup, write)
#   trash     gio trash, a restore and an emptying as GIO's trash backend does them
#   offline   mkdir and cp -r while the service is out of reach, then back
#   files     many small files written one after another
# A step that fails does not stop the others; the sequence ends with a line
# per step (its result, the time of its local work and the time the service
# took to match) and fails when any step failed, except a step listed in
# qa_known_faults: a fault of the view that is known and being mended, whose
# failure is shown with its output but not counted. Such a step that passes
# says its entry can go. A command that fails shows the end of its output and
# of what the daemon logged while it ran; a step that fails keeps the
# daemon's log of the whole step in qa/outputs.
#
# Sizes: VANTREL_QA_CLONES (default 2), VANTREL_QA_RSYNC_FILES (200) and
# VANTREL_QA_SMALL_FILES (300), small enough for the suite's five minutes while
# each file is sent before the next is written; scripts/load qa runs 20, 500
# and 10000.

qa_number() {  # NAME DEFAULT: the positive number in $NAME, else DEFAULT
  local value="${!1:-}"
  if [[ "$value" =~ ^[1-9][0-9]*$ ]]; then printf '%s\n' "$value"; else printf '%s\n' "$2"; fi
}
qa_clones="$(qa_number VANTREL_QA_CLONES 2)"
qa_rsync_files="$(qa_number VANTREL_QA_RSYNC_FILES 200)"
qa_small_files="$(qa_number VANTREL_QA_SMALL_FILES 300)"

qa="$out/qa"          # the sequence's own files, outside the mount
qa_cache="$qa/contents" # the service's contents by content version (versions never change)
qa_base="$workspace_folder/qa"
rm -rf "$qa"
mkdir -p "$qa/sources" "$qa_cache" "$qa/outputs"
qa_results=()

# Faults of the view that the sequence meets today, by step (none known now).
declare -A qa_known_faults=()

qa_say() { printf 'qa sequence: %s\n' "$*"; }

# A clock in tenths of a second, for the figures.
qa_now() { date +%s%1N; }
qa_seconds() { local t="$1"; printf '%d.%d' $((t / 10)) $((t % 10)); }

# Every request reaches the local service, whatever the host in its URL
# (the API's or the storage's signed URLs); qa_curl speaks to the API as
# the demo user, storage URLs carry their own signature.
qa_storage_curl() {
  curl -sS --no-progress-meter --fail --cacert "$SERVICE_AUTHORITY" --connect-to "::127.0.0.1:$SERVICE_PORT" "$@"
}
qa_curl() { qa_storage_curl -H "Authorization: Bearer $VANTREL_DEMO_TOKEN" "$@"; }

# The workspace's live items as lines "path<TAB>kind<TAB>size<TAB>version<TAB>id",
# paths relative to the workspace's root, from one snapshot of the service.
qa_service_items() {
  local token="" page pages="$qa/snapshot.json"
  : >"$pages"
  while :; do
    page="$(qa_curl "https://api.vantrel.test/v1/workspaces/$workspace_id/bootstrap${token:+?pageToken=$token}")" ||
      return 1
    printf '%s\n' "$page" >>"$pages"
    token="$(jq -r '.nextPageToken // empty | @uri' <<<"$page")"
    [ -n "$token" ] || break
  done
  jq -rn --arg root "$root_id" '
    [inputs | .items[] | select(.trashRootId == null)] as $items
    | ($items | map({key: .id, value: .}) | from_entries) as $by
    | def item_path($item):
        if $item.parentId == $root then $item.name
        elif $item.parentId == null or $by[$item.parentId] == null then null
        else (item_path($by[$item.parentId])) as $above | if $above == null then null else $above + "/" + $item.name end
        end;
      $items[] | select(.id != $root) | (item_path(.)) as $path | select($path != null)
      | [$path, (if .kind == "folder" then "d" else "f" end), (if .kind == "folder" then "-" else (.size // 0 | tostring) end),
         (.contentVersionId // ""), .id] | @tsv' "$pages"
}

# The items below SUB (a path in the workspace) as "path kind size version id",
# paths relative to SUB, sorted.
qa_service_below() {
  qa_service_items | awk -F'\t' -v OFS='\t' -v prefix="$1/" \
    'index($1, prefix) == 1 { $1 = substr($1, length(prefix) + 1); print }' | LC_ALL=C sort
}

# The identifier of the live item at PATH of the workspace; empty when none.
qa_service_id() {
  qa_service_items | awk -F'\t' -v path="$1" '$1 == path { print $5 }'
}

# Fetches into the cache every content version listed in FILE (lines
# "version<TAB>item id") that it does not hold yet: the download grants in one
# run of curl, then the contents in another.
qa_fetch_contents() {
  local list="$1" grants="$qa/grants.curl" downloads="$qa/downloads.curl" version id
  : >"$grants"
  : >"$downloads"
  rm -rf "$qa/fetching"
  mkdir -p "$qa/fetching"
  while IFS=$'\t' read -r version id; do
    [ -e "$qa_cache/$version" ] && continue
    printf 'url = "https://api.vantrel.test/v1/workspaces/%s/items/%s/versions/%s/download"\noutput = "%s"\n' \
      "$workspace_id" "$id" "$version" "$qa/fetching/$version.grant" >>"$grants"
  done <"$list"
  [ -s "$grants" ] || return 0
  qa_curl --parallel --parallel-max 8 --config "$grants" || return 1
  find "$qa/fetching" -name '*.grant' -print0 |
    xargs -0 jq -r '"url = \"\(.url)\"\noutput = \"\(input_filename | sub("\\.grant$"; ""))\""' >"$downloads"
  qa_storage_curl --parallel --parallel-max 8 --config "$downloads" || return 1
  find "$qa/fetching" -type f ! -name '*.grant' -print0 | xargs -0 -r mv -t "$qa_cache"
}

# Whether the service holds exactly the tree below SUB of the workspace
# folder: the same names, kinds and sizes, and every file's bytes. What
# differs is left in $qa/difference.
qa_service_matches() {
  local sub="$1" local_list="$qa/local.tsv" service="$qa/service.tsv" path kind version id
  (cd "$workspace_folder/$sub" && find . -mindepth 1 -printf '%P\t%y\t%s\n') |
    awk -F'\t' -v OFS='\t' '$2 == "d" { $3 = "-" } { print }' | LC_ALL=C sort >"$local_list" || return 1
  qa_service_below "$sub" >"$service" || { echo "the service could not be read" >"$qa/difference"; return 1; }
  if ! diff <(cut -f1-3 "$service") "$local_list" >"$qa/difference"; then
    sed -i '1i < only on the service, > only in the folder (path, kind, size):' "$qa/difference"
    return 1
  fi
  awk -F'\t' -v OFS='\t' '$2 == "f" { print $4, $5 }' "$service" >"$qa/versions.tsv"
  qa_fetch_contents "$qa/versions.tsv" || { echo "the service's contents could not be read" >"$qa/difference"; return 1; }
  : >"$qa/difference"
  while IFS=$'\t' read -r path kind _ version id; do
    [ "$kind" = f ] || continue
    cmp -s "$qa_cache/$version" "$workspace_folder/$sub/$path" || printf 'contents differ: %s\n' "$path" >>"$qa/difference"
  done <"$service"
  [ ! -s "$qa/difference" ]
}

# Waits up to SECONDS for the service to match SUB; says what differs when it
# does not.
qa_wait_for_service() {
  local sub="$1" seconds="$2" deadline=$((SECONDS + $2))
  until qa_service_matches "$sub"; do
    if ((SECONDS >= deadline)); then
      echo "the service still differs from $sub after $seconds s:" >&2
      head -n 30 "$qa/difference" | sed 's/^/  | /' >&2
      return 1
    fi
    sleep 2
  done
}

# A run of STEP's function in a shell of its own (so a failure stops that step
# only), timed; the step sets QA_LOCAL_TENTHS in its file $qa/STEP.local.
qa_step() {
  local name="$1" started status since
  printf '\n== qa: %s\n' "$name"
  started="$(qa_now)"
  since="$(qa_log_size)"
  # What the step says, its complaints included, is marked as the
  # sequence's (scripts/load shows only those lines).
  set +e
  (set -e; "qa_$name") 2>&1 | sed -u '/^qa sequence: /!s/^/qa sequence: | /'
  status="${PIPESTATUS[0]}"
  set -e
  local total=$(($(qa_now) - started)) local_part="?"
  [ -s "$qa/$name.local" ] && local_part="$(qa_seconds "$(cat "$qa/$name.local")") s"
  local result=passed known="${qa_known_faults[$name]:-}"
  if ((status != 0)); then
    result=FAILED
    [ -z "$known" ] || result="failed (known fault: $known)"
    # The whole step's share of the daemon's log, beside the outputs.
    qa_log_since "$since" >"$qa/outputs/$name.step.daemon.log"
    qa_say "what the daemon logged during $name is kept in $qa/outputs/$name.step.daemon.log"
  elif [ -n "$known" ]; then
    result="passed (its known fault no longer shows: its entry in qa_known_faults can go)"
  fi
  qa_results+=("$(printf '%-8s local work %s, with the service matching %s s: %s' "$name" \
    "$local_part" "$(qa_seconds "$total")" "$result")")
  qa_say "$name $result"
}

# Times COMMAND as the step's local work (added up over several calls).
qa_local() {
  local step="$1" started status=0; shift
  started="$(qa_now)"
  "$@" || status=$?
  local spent=$(($(qa_now) - started)) before=0
  [ -s "$qa/$step.local" ] && before="$(cat "$qa/$step.local")"
  echo $((before + spent)) >"$qa/$step.local"
  return "$status"
}

# The daemon's log (the platform log writes to its standard error here), for
# what it said while a step or a command ran: its size now, and what it
# wrote after it had SIZE bytes.
qa_daemon_log="$logs/daemon.log"
qa_log_size() { stat -c %s "$qa_daemon_log" 2>/dev/null || echo 0; }
qa_log_since() { tail -c +"$(($1 + 1))" "$qa_daemon_log" 2>/dev/null || true; }

# Keeps what the daemon logged since SIZE in $qa/outputs/NAME.daemon.log and
# shows its last lines: the daemon's side of a failure (an operation of the
# view that failed, a change the service refused).
qa_show_daemon_log() {
  local since="$1" name="$2" kept="$qa/outputs/$2.daemon.log"
  qa_log_since "$since" >"$kept"
  if [ -s "$kept" ]; then
    echo "the daemon logged meanwhile ($(wc -l <"$kept") lines, kept in $kept), last:" >&2
    tail -n 20 "$kept" | sed 's/^/  | /' >&2
  else
    echo "the daemon logged nothing meanwhile" >&2
  fi
}

# Runs COMMAND with its output kept in $qa/outputs/NAME; on failure shows it,
# and what the daemon logged while it ran.
qa_run() {
  local name="$1" since; shift
  since="$(qa_log_size)"
  if ! "$@" >"$qa/outputs/$name" 2>&1; then
    echo "$name failed: $*" >&2
    tail -n 20 "$qa/outputs/$name" | sed 's/^/  | /' >&2
    qa_show_daemon_log "$since" "$name"
    return 1
  fi
}

qa_wait_seconds() { echo $((120 + $1 / 2)); }

# ---- The steps ------------------------------------------------------------------

qa_clones() {
  local source="$qa/sources/repository" i failed=0
  git init -q "$source"
  for i in $(seq 1 50); do
    mkdir -p "$source/part$((i % 5))"
    printf 'change %d\n' "$i" >>"$source/part$((i % 5))/notes$((i % 10)).txt"
    git -C "$source" add -A
    git -C "$source" -c user.name=QA -c user.email=qa@vantrel.test commit -q -m "Change $i"
  done
  # Packed, as a repository that was ever fetched or gc'd is.
  git -C "$source" gc -q
  mkdir -p "$qa_base/clones"
  clone_pair() {
    local first="$1" second="$2" pids=() n pid status=0
    for n in "$first" "$second"; do
      ((n <= qa_clones)) || continue
      qa_run "clone-$n" git clone -q "$source" "$qa_base/clones/c$n" &
      pids+=($!)
    done
    for pid in "${pids[@]}"; do wait "$pid" || status=1; done
    return "$status"
  }
  for ((i = 1; i <= qa_clones; i += 2)); do
    qa_local clones clone_pair "$i" $((i + 1)) || failed=1
    for n in "$i" $((i + 1)); do
      ((n <= qa_clones)) && [ -d "$qa_base/clones/c$n/.git" ] || continue
      qa_run "status-$n" git -C "$qa_base/clones/c$n" status --porcelain || failed=1
      [ ! -s "$qa/outputs/status-$n" ] || { echo "clone $n is not clean:" >&2; head "$qa/outputs/status-$n" >&2; failed=1; }
      qa_run "fsck-$n" git -C "$qa_base/clones/c$n" fsck --full --strict || failed=1
    done
  done
  qa_say "$qa_clones clones made$( ((failed)) && printf ', with failures')"
  qa_wait_for_service qa/clones "$(qa_wait_seconds $((qa_clones * 60)))" || failed=1
  ((failed == 0))
}

qa_rsync() {
  local source="$qa/sources/rsync" i
  for ((i = 0; i < qa_rsync_files; i++)); do
    mkdir -p "$source/d$((i / 25))"
    head -c $((i % 700 + 1)) /dev/urandom >"$source/d$((i / 25))/f$i.bin"
  done
  mkdir -p "$qa_base/rsync"
  qa_local rsync qa_run rsync-first rsync -a --itemize-changes --stats "$source/" "$qa_base/rsync/"
  qa_wait_for_service qa/rsync "$(qa_wait_seconds "$qa_rsync_files")"
  qa_local rsync qa_run rsync-second rsync -a --itemize-changes --stats "$source/" "$qa_base/rsync/"
  local itemized transferred
  itemized="$(grep -cvE '^(Number|Total|Literal|Matched|File list|sent|total|$)' "$qa/outputs/rsync-second" || true)"
  transferred="$(sed -n 's/^Number of regular files transferred: //p' "$qa/outputs/rsync-second")"
  qa_say "the second rsync itemized $itemized change(s) and transferred ${transferred:-?} file(s)"
  if [ "$itemized" != 0 ] || [ "$transferred" != 0 ]; then
    echo "the second rsync -a copied again:" >&2
    grep -vE '^(Number|Total|Literal|Matched|File list|sent|total|$)' "$qa/outputs/rsync-second" | head -n 10 | sed 's/^/  | /' >&2
    return 1
  fi
  qa_wait_for_service qa/rsync "$(qa_wait_seconds "$qa_rsync_files")"
}

qa_tar() {
  # Decomposed names (a letter, then its combining accent), as archives made
  # on some other systems carry them.
  local source="$qa/sources/tar" acute=$'\xcc\x81' diaeresis=$'\xcc\x88' tilde=$'\xcc\x83'
  mkdir -p "$source/Cafe$acute" "$source/Zu${diaeresis}rich" "$source/An${tilde}os"
  printf 'menu\n' >"$source/Cafe$acute/Cre${acute}pes.txt"
  printf 'plan\n' >"$source/Zu${diaeresis}rich/U${diaeresis}bersicht.md"
  printf 'years\n' >"$source/An${tilde}os/Espan${tilde}a.txt"
  printf 'plain\n' >"$source/plain.txt"
  tar -cf "$qa/nfd.tar" -C "$source" .
  mkdir -p "$qa_base/tar"
  qa_local tar qa_run tar-extract tar -xf "$qa/nfd.tar" -C "$qa_base/tar"
  # Every member reads back under the name the archive gives it.
  qa_run tar-compare tar -df "$qa/nfd.tar" -C "$qa_base/tar"
  qa_wait_for_service qa/tar 120
}

# A file made and sent, its identifier on the service printed.
qa_sent_file() {
  local path="$1" contents="$2" id
  printf '%s' "$contents" >"$workspace_folder/$path"
  local deadline=$((SECONDS + 120))
  until id="$(qa_service_id "$path")" && [ -n "$id" ]; do
    ((SECONDS < deadline)) || { echo "$path never reached the service" >&2; return 1; }
    sleep 1
  done
  printf '%s\n' "$id"
}

# The same identifier on the service for PATH as BEFORE, once the service
# holds the folder's contents.
qa_same_identity() {
  local path="$1" before="$2" after
  qa_wait_for_service "$(dirname "$path")" 120 || return 1
  after="$(qa_service_id "$path")"
  if [ "$after" != "$before" ]; then
    echo "$path has another identity on the service after the save: ${after:-none}, was $before" >&2
    return 1
  fi
  qa_say "$path kept its identity ($before)"
}

qa_gedit() {
  mkdir -p "$qa_base/gedit"
  local id tmp
  id="$(qa_sent_file qa/gedit/notes.txt $'first draft\n')"
  qa_wait_for_service qa/gedit 120
  save_like_gedit() {
    tmp="$qa_base/gedit/.goutputstream-$(tr -dc 'A-Z0-9' </dev/urandom | head -c 6)"
    printf 'second draft\nwith a line more\n' >"$tmp"
    sync "$tmp"
    mv -f "$tmp" "$qa_base/gedit/notes.txt"
  }
  qa_local gedit save_like_gedit
  qa_same_identity qa/gedit/notes.txt "$id"
}

qa_vim() {
  mkdir -p "$qa_base/vim"
  local id
  id="$(qa_sent_file qa/vim/plan.txt $'one\ntwo\n')"
  qa_wait_for_service qa/vim 120
  # vim's defaults without a vimrc: a swap file beside the file, a backup
  # written before the file and removed after it (writebackup, backupcopy=auto).
  qa_local vim qa_run vim vim -u NONE -i NONE -N -E -s -c 'normal Gothree' -c 'wq' "$qa_base/vim/plan.txt"
  [ "$(cat "$qa_base/vim/plan.txt")" = $'one\ntwo\nthree' ] || { echo "vim did not write plan.txt" >&2; return 1; }
  qa_same_identity qa/vim/plan.txt "$id"
}

# The item's record as the provider view shows it, trashed ones included.
qa_provider_item() { qa_curl "https://api.vantrel.test/v1/workspaces/$workspace_id/items/$1?view=provider"; }

qa_trash() {
  mkdir -p "$qa_base/trash"
  local kept gone trash
  trash="$MOUNT/.Trash-$(id -u)"
  kept="$(qa_sent_file qa/trash/kept.txt $'kept\n')"
  gone="$(qa_sent_file qa/trash/gone.txt $'gone\n')"
  qa_local trash qa_run gio-trash gio trash "$qa_base/trash/kept.txt" "$qa_base/trash/gone.txt"
  [ -e "$trash/files/kept.txt" ] && [ -e "$trash/info/kept.txt.trashinfo" ] ||
    { echo "gio trash put nothing into $trash" >&2; ls -la "$trash"/* >&2; return 1; }
  trashed() { qa_provider_item "$1" | jq -e '.trashRootId != null'; }
  session_wait 120 "kept.txt in the service's trash" trashed "$kept"
  session_wait 120 "gone.txt in the service's trash" trashed "$gone"
  qa_wait_for_service qa/trash 120

  # Without GIO's trash backend (gvfs) running, restoring and emptying are
  # done as that backend does them: a restore moves the file back to the
  # place its record names and removes the record; an emptying renames each
  # item into expunged/ at the trash's top and deletes it there.
  restore() {
    local place
    place="$(sed -n 's/^Path=//p' "$trash/info/kept.txt.trashinfo")"
    place="$(printf '%b' "${place//%/\\x}")"
    [[ "$place" == /* ]] || place="$MOUNT/$place"
    mv "$trash/files/kept.txt" "$place"
    rm -f "$trash/info/kept.txt.trashinfo"  # the view may have removed it with the move
  }
  qa_local trash restore
  [ -e "$qa_base/trash/kept.txt" ] || { echo "kept.txt was not restored" >&2; return 1; }
  live() { qa_provider_item "$1" | jq -e '.trashRootId == null'; }
  session_wait 120 "kept.txt restored on the service" live "$kept"

  empty() {
    local item hidden
    for item in "$trash/files"/* "$trash/files"/.[!.]*; do
      [ -e "$item" ] || continue
      mkdir -p "$trash/expunged"
      hidden="$trash/expunged/$RANDOM$RANDOM"
      mv "$item" "$hidden"
      rm -f "$trash/info/$(basename "$item").trashinfo"
      rm -rf "$hidden"
    done
  }
  qa_local trash qa_run trash-empty empty
  deleted() { ! qa_provider_item "$1"; }
  session_wait 120 "gone.txt deleted on the service" deleted "$gone"
  [ -z "$(ls -A "$trash/files")" ] || { echo "the trash is not empty after emptying" >&2; return 1; }
  [ "$(qa_service_id qa/trash/kept.txt)" = "$kept" ] || { echo "kept.txt lost its identity" >&2; return 1; }
  qa_wait_for_service qa/trash 120
}

qa_offline() {
  local source="$qa/sources/offline" status=0
  mkdir -p "$source/notes/2026" "$source/drafts"
  for f in notes/a.txt notes/2026/b.txt drafts/c.txt top.txt; do printf '%s written offline\n' "$f" >"$source/$f"; done
  mkdir -p "$qa_base/offline"
  qa_wait_for_service qa/offline 120
  kill -USR1 "$SERVICE_PID"
  # Out of reach once the service drops a request of ours.
  session_wait 30 "the service to be out of reach" sh -c "! curl -s --fail --cacert '$SERVICE_AUTHORITY' \
    --connect-to '::127.0.0.1:$SERVICE_PORT' https://api.vantrel.test/v1/me -o /dev/null" || status=1
  offline_work() {
    mkdir "$qa_base/offline/o" &&
      cp -r "$source/." "$qa_base/offline/o/" &&
      printf 'x\n' >"$qa_base/offline/o/f"
  }
  if ((status == 0)) && qa_local offline qa_run offline-work offline_work; then
    # The folder holds what was copied (and f) while the service is away.
    if diff -r "$source" "$qa_base/offline/o" | grep -v '^Only in .*/o: f$' >&2; then status=1; fi
  else
    status=1
  fi
  kill -USR2 "$SERVICE_PID"
  ((status == 0)) || return 1
  qa_wait_for_service qa/offline 180
}

qa_files() {
  local plain="$qa/plain" i started
  mkdir -p "$plain" "$qa_base/files"
  write_files() {
    local folder="$1"
    for ((i = 1; i <= qa_small_files; i++)); do printf 'small file %d\n' "$i" >"$folder/f$i.txt"; done
  }
  started="$(qa_now)"
  write_files "$plain"
  local baseline=$(($(qa_now) - started))
  rm -rf "$plain"
  qa_local files write_files "$qa_base/files"
  local spent
  spent="$(cat "$qa/files.local")"
  qa_say "$qa_small_files small files: $(qa_seconds "$spent") s in the mount, $(qa_seconds "$baseline") s in a plain folder"
  qa_wait_for_service qa/files "$(qa_wait_seconds "$qa_small_files")"
}

# ---- The run --------------------------------------------------------------------

qa_say "sizes: $qa_clones clones, $qa_rsync_files files for rsync, $qa_small_files small files"
mkdir -p "$qa_base"
for qa_name in clones rsync tar gedit vim trash offline files; do
  qa_step "$qa_name"
done
printf '\n== qa: the whole qa folder once more\n'
if qa_wait_for_service qa 120; then
  qa_results+=("$(printf '%-8s the service matches the whole qa folder: passed' all)")
else
  qa_results+=("$(printf '%-8s the service matches the whole qa folder: FAILED' all)")
fi

printf '\n'
for qa_line in "${qa_results[@]}"; do qa_say "$qa_line"; done
rm -rf "$qa_cache" "$qa/sources"
if printf '%s\n' "${qa_results[@]}" | grep -q FAILED; then exit 1; fi
