#!/usr/bin/env bash
# The Debian package, as a user gets it.
#
#   package_test.sh build    BUILD_DIR OUT_DIR   makes the package from the built tree (no rebuild)
#   package_test.sh contents OUT_DIR             its files, metadata, stripping and debug package
#   package_test.sh lintian  OUT_DIR             lintian finds no error
#   package_test.sh install  OUT_DIR             installed into a throw-away root, run, purged
#                                                 (as root, under an X server and session bus)
# Exit status 77 means skipped.
set -euo pipefail
mode=$1
shift

fail() { echo "FAIL: $*" >&2; exit 1; }
deb_of() { ls "$1"/corvella_*_amd64.deb 2>/dev/null | head -n1; }

case $mode in
build)
  build=$1 out=$2
  rm -rf "$out"
  mkdir -p "$out"
  cpack --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 ||
    { cat "$out/cpack.log" >&2; fail "cpack failed"; }
  [ -n "$(deb_of "$out")" ] || fail "no package made: $(ls "$out")"
  ;;

contents)
  out=$1
  deb=$(deb_of "$out")
  [ -f "$deb" ] || fail "no package in $out"
  field() { dpkg-deb -f "$deb" "$1"; }
  [ "$(field Package)" = corvella ] || fail "package name $(field Package)"
  [ "$(field Architecture)" = amd64 ] || fail "architecture $(field Architecture)"
  [ "$(basename "$deb")" = "corvella_$(field Version)_amd64.deb" ] || fail "file name $(basename "$deb")"
  [[ $(field Version) =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "version $(field Version)"
  # Depends: what the binaries link, computed, plus the tray library opened at run time.
  depends=$(field Depends)
  names=$(tr ',|' '\n\n' <<<"$depends" | sed 's/(.*//; s/ //g')
  for lib in libc6 libstdc++6 libgtk-3-0 libwebkit2gtk-4.1-0 libsecret-1-0 libcurl4 libssl3 libayatana-appindicator3-1; do
    grep -Fqx "$lib" <<<"$names" || fail "Depends lacks $lib: $depends"
  done
  [ -n "$(field Maintainer)" ] && [ -n "$(field Description)" ] || fail "no maintainer or description"

  # The files, exactly.
  listing=$(dpkg-deb -c "$deb")
  files=$(awk '{print $6 ($7 ? " " $7 " " $8 : "")}' <<<"$listing" | grep -v '/$' | sort)
  expected=$(sort <<LIST
./usr/bin/corvella-agent -> ../lib/corvella/corvella-agent
./usr/bin/corvella-desktop -> ../lib/corvella/corvella-desktop
./usr/lib/corvella/corvella-agent
./usr/lib/corvella/corvella-desktop
./usr/share/applications/app.corvella.desktop.desktop
./usr/share/doc/corvella/changelog.gz
./usr/share/doc/corvella/copyright
./usr/share/icons/hicolor/128x128/apps/app.corvella.desktop.png
./usr/share/icons/hicolor/256x256/apps/app.corvella.desktop.png
./usr/share/icons/hicolor/32x32/apps/app.corvella.desktop.png
LIST
)
  [ "$files" = "$expected" ] || fail "files differ:$(diff <(echo "$expected") <(echo "$files"))"
  awk '$2 != "root/root" {print; bad=1} END {exit bad}' <<<"$listing" || fail "files not owned by root"
  for program in corvella-desktop corvella-agent; do
    grep -q "^-rwxr-xr-x .* ./usr/lib/corvella/$program\$" <<<"$listing" || fail "$program is not 0755"
  done

  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  dpkg-deb -x "$deb" "$work/root"
  for size in 32 128 256; do
    got=$(identify -format '%wx%h' "$work/root/usr/share/icons/hicolor/${size}x${size}/apps/app.corvella.desktop.png")
    [ "$got" = "${size}x${size}" ] || fail "the ${size} px icon is $got"
  done
  grep -qx 'Icon=app.corvella.desktop' "$work/root/usr/share/applications/app.corvella.desktop.desktop" ||
    fail "the launcher does not name the icon"

  # Stripped programs; their debug information is in the debug package under their build ids.
  ddeb=$(ls "$out"/corvella-dbgsym_*_amd64.ddeb 2>/dev/null | head -n1)
  [ -f "$ddeb" ] || fail "no debug package"
  dpkg-deb -x "$ddeb" "$work/debug"
  for program in corvella-desktop corvella-agent; do
    bin="$work/root/usr/lib/corvella/$program"
    ! readelf -S "$bin" | grep -Eq '\.(debug_info|symtab)( |$)' || fail "$program is not stripped"
    id=$(readelf -n "$bin" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')
    [ -n "$id" ] || fail "$program has no build id"
    debug="$work/debug/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
    [ -f "$debug" ] || fail "no debug file for $program ($id)"
    readelf -S "$debug" 2>/dev/null | grep -q '\.debug_info' || fail "the debug file of $program has no debug information"
  done
  [ "$(dpkg-deb -f "$ddeb" Depends)" = "corvella (= $(field Version))" ] || fail "debug package Depends $(dpkg-deb -f "$ddeb" Depends)"

  # Maintainer scripts only where needed: the purge clean-up.
  control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' | grep -v '^$' | sort | tr '\n' ' ')
  [ "$control" = "control md5sums postrm " ] || fail "control members: $control"
  ;;

lintian)
  out=$1
  deb=$(deb_of "$out")
  [ -f "$deb" ] || fail "no package in $out"
  lintian --fail-on error --tag-display-limit 0 "$deb" || fail "lintian reports errors"
  ;;

install)
  out=$1
  deb=$(deb_of "$out")
  [ -f "$deb" ] || fail "no package in $out"
  [ "$(id -u)" = 0 ] || { echo "skipped: installing into a throw-away root needs root"; exit 77; }
  work=$(mktemp -d)
  app=
  cleanup() {
    [ -n "$app" ] && kill "$app" 2>/dev/null && wait "$app" 2>/dev/null
    rm -rf "$work"
  }
  trap cleanup EXIT
  root="$work/root"
  # The root's package database says what this machine has, so the package's Depends are checked
  # against it; none of those packages' files are in the root.
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
  cp /var/lib/dpkg/status "$root/var/lib/dpkg/status"
  touch "$root/var/lib/dpkg/available"
  dpkg_root() { dpkg --root="$root" --force-script-chrootless "$@"; }
  snapshot() { (cd "$root" && find . -path ./var/lib/dpkg -prune -o -print | sort); }
  before=$(snapshot)

  dpkg_root -i "$deb" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "dpkg -i failed"; }
  [ "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' corvella)" = "install ok installed" ] ||
    fail "not installed"
  desktop-file-validate "$root/usr/share/applications/app.corvella.desktop.desktop" || fail "the launcher entry does not validate"

  # The installed desktop program, started hidden through its link in /usr/bin as the launcher
  # does, on a computer that is in a drune: it starts the agent from its own folder.
  home="$work/home"
  mkdir -p "$home/config/corvella" "$home/data" "$home/cache" "$home/state"
  printf '{"server":"http://127.0.0.1:9","device_id":"d-package","token":"cvd_package_test","name":"package"}\n' \
    >"$home/config/corvella/agent.json"
  env -u CORVELLA_AGENT -u CORVELLA_SERVER HOME="$home" XDG_CONFIG_HOME="$home/config" \
    XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" XDG_STATE_HOME="$home/state" \
    CORVELLA_SENTRY_DSN=off "$root/usr/bin/corvella-desktop" --hidden >"$work/desktop.log" 2>&1 &
  app=$!
  agent_exe=$(readlink -f "$root/usr/lib/corvella/corvella-agent")
  found=
  for _ in $(seq 600); do
    for child in $(pgrep -P "$app" || true); do
      [ "$(readlink "/proc/$child/exe" 2>/dev/null)" = "$agent_exe" ] && found=$child
    done
    [ -n "$found" ] && break
    kill -0 "$app" 2>/dev/null || { cat "$work/desktop.log" >&2; fail "the desktop program ended"; }
    sleep 0.1
  done
  [ -n "$found" ] || { cat "$work/desktop.log" >&2; fail "the desktop program did not start the agent beside it"; }
  kill -0 "$app" || fail "the desktop program ended"
  kill "$app"
  wait "$app" || true
  app=
  # A terminated desktop program does not take its agent along: end it here.
  kill "$found" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$found" 2>/dev/null || break; sleep 0.1; done

  # What the agent leaves behind for customer jobs goes with the purge.
  mkdir -p "$root/var/lib/corvella/volumes/v1"
  dpkg_root -P corvella >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "dpkg -P failed"; }
  after=$(snapshot)
  [ "$before" = "$after" ] || fail "left after purge:$(diff <(echo "$before") <(echo "$after"))"
  status=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' corvella 2>/dev/null || true)
  case $status in "" | *" not-installed") ;; *) fail "still known to dpkg: $status" ;; esac
  ls "$root/var/lib/dpkg/info" | grep -q '^corvella' && fail "dpkg keeps files of the package"
  ;;

*)
  fail "unknown mode $mode"
  ;;
esac
echo "ok: $mode"
