#!/bin/bash
# Checks what reaches a player's system: the icon files, the installed tree,
# the Debian package, that two builds of it are the same file, and that its
# launcher lets no WebDriver in. In a tree built for tests, only that cpack
# refuses it. One step per ctest entry, so a failure names its stage:
#   check_package.sh icons|install|deb|reproducible|automation|refused BUILD_DIR SOURCE_DIR
set -euo pipefail

steps="icons|install|deb|reproducible|automation|refused"
if [[ $# -ne 3 ]]; then
  echo "usage: $0 $steps BUILD_DIR SOURCE_DIR" >&2
  exit 2
fi
step=$1
build=$(cd "$2" && pwd)
source=$(cd "$3" && pwd)

app_id=com.plenthar.korrinlauncher
package=korrin-launcher
dbgsym=$package-dbgsym
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Every check runs and reports; the step fails at the end if any did.
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

expected_files() {
  grep -v -e '^#' -e '^$' "$source/tests/packaging/expected-files.txt" | sort
}

# Width, height, bit depth and colour type from the PNG header; colour
# type 6 is RGBA.
png_header() {
  od -An -tu1 -j16 -N10 "$1" | awk '{ printf "%d %d %d %d\n", $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8, $9, $10 }'
}

expect_png() {
  local file=$1 size=$2 header
  header=$(png_header "$file")
  [[ $header == "$size $size 8 6" ]] ||
    fail "$file: width height depth colour type are '$header', expected '$size $size 8 6' (8-bit RGBA)"
}

# The one-line value of KEY in a desktop entry's main group.
desktop_value() {
  sed -n "s/^$2=//p" "$1" | head -n 1
}

check_icons() {
  local icons=$source/icons file
  "$icons/render.sh" "$work/icons"
  /usr/bin/python3 "$source/tests/packaging/same_icons.py" "$icons" "$work/icons" \
    32x32.png 128x128.png 128x128@2x.png icon.icns icon.ico >&2 ||
    fail "icons/ do not show what icons/render.sh makes of icons/icon.svg: run the script and commit its output"

  # The window icon is compiled in as 32x32 RGBA at 8 bits per channel.
  expect_png "$icons/32x32.png" 32
  expect_png "$icons/128x128.png" 128
  expect_png "$icons/128x128@2x.png" 256

  local ico_sizes icns_sizes size
  ico_sizes=" $(identify -format '%w ' "$icons/icon.ico") "
  for size in 16 32 48 256; do
    [[ $ico_sizes == *" $size "* ]] || fail "icons/icon.ico has no ${size}x$size image (it has:$ico_sizes)"
  done
  icns_sizes=$(icns2png -l "$icons/icon.icns")
  for size in 16 32 128 256 512; do
    grep -q " ${size}x$size 32-bit icon" <<<"$icns_sizes" || fail "icons/icon.icns has no ${size}x$size image"
  done
}

check_install() {
  local prefix=$work/prefix
  cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || {
    cat "$work/install.log" >&2
    fail "cmake --install failed"
    return
  }

  diff -u --label expected-files.txt --label installed <(expected_files) \
    <(cd "$prefix" && find . ! -type d | sed 's|^\./||' | sort) ||
    fail "the installed files differ from tests/packaging/expected-files.txt"

  local desktop=$prefix/share/applications/$app_id.desktop
  local metainfo=$prefix/share/metainfo/$app_id.metainfo.xml
  local report status=0
  report=$(desktop-file-validate "$desktop" 2>&1) || status=$?
  [[ -z $report ]] || echo "$report" >&2
  # Hints are advice; errors and warnings are faults.
  if ((status != 0)) || grep -v -e ': hint: ' -e '^$' <<<"$report" | grep -q .; then
    fail "desktop-file-validate rejects the installed desktop entry"
  fi
  appstreamcli validate --no-net --strict --explain "$metainfo" >&2 ||
    fail "appstreamcli validate rejects the installed metainfo"

  # The pieces have to name each other: the menu entry starts the installed
  # program and finds its icon at every size, the metainfo points at the
  # menu entry and carries the project's version.
  local exec icon size
  exec=$(desktop_value "$desktop" Exec)
  [[ -x $prefix/games/${exec%% *} ]] || fail "Exec=$exec: no such program in games/"
  icon=$(desktop_value "$desktop" Icon)
  for size in 32 128 256; do
    local installed=$prefix/share/icons/hicolor/${size}x$size/apps/$icon.png
    if [[ -f $installed ]]; then
      expect_png "$installed" "$size"
    else
      fail "Icon=$icon: nothing at ${installed#"$prefix/"}"
    fi
  done
  grep -q "<id>$app_id</id>" "$metainfo" || fail "metainfo: id is not $app_id"
  grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$metainfo" ||
    fail "metainfo: launchable does not name $app_id.desktop"
  grep -q "<binary>${exec%% *}</binary>" "$metainfo" || fail "metainfo: provides no binary ${exec%% *}"
  grep -q "<release version=\"$version\"" "$metainfo" || fail "metainfo: no release $version"
  [[ $(grep -o '<name>[^<]*</name>' "$metainfo" | head -n 1) == "<name>$(desktop_value "$desktop" Name)</name>" ]] ||
    fail "metainfo and desktop entry give different names"

  # One licence throughout: the text at the root, the package's copyright
  # file and what the metainfo tells software centres.
  local copyright=$prefix/share/doc/$package/copyright license
  license=$(awk '/^Files: \*$/ { main = 1 } main && /^License:/ { print $2; exit }' "$copyright")
  [[ $license == MIT ]] || fail "copyright: the files of the launcher are under '$license', expected MIT"
  diff -u --label LICENSE --label "copyright, License: $license" <(sed -n '/^Permission/,$p' "$source/LICENSE") \
    <(awk -v name="$license" '/^License:/ { inside = ($0 == "License: " name) ; next } inside && /^ / { print } inside && !/^ / { inside = 0 }' "$copyright" |
      sed -e 's/^ //' -e 's/^\.$//') || fail "copyright: the $license text differs from LICENSE"
  grep -q "<project_license>$license</project_license>" "$metainfo" || fail "metainfo: project_license is not $license"
  ! grep -q '^Copyright: (c)' "$copyright" || fail "copyright: a Copyright field without a year"

  # The page bundles its runtime packages from npm; each one's copyright
  # notice travels in a paragraph of its own.
  local dependency notice
  for dependency in $(/usr/bin/python3 -c 'import json, sys; print(*json.load(open(sys.argv[1])).get("dependencies", {}))' "$source/ui/package.json"); do
    notice=$(sed -n 's/^Copyright ([cC]) //p' "$source/ui/node_modules/$dependency/LICENSE" | head -n 1)
    [[ -n $notice ]] || fail "ui/node_modules/$dependency/LICENSE gives no copyright notice"
    awk -v files="Files: ui/node_modules/$dependency/*" -v notice="Copyright: $notice" \
      '$0 == files { inside = 1; next } /^$/ { inside = 0 } inside && $0 == notice { found = 1 } END { exit !found }' "$copyright" ||
      fail "copyright: no paragraph for ui/node_modules/$dependency/* with 'Copyright: $notice', which the page bundles"
  done
  grep -q '<metadata_license>CC0-1.0</metadata_license>' "$metainfo" || fail "metainfo: metadata_license is not CC0-1.0"

  local changelog_version
  changelog_version=$(zcat "$prefix/share/doc/$package/changelog.gz" | dpkg-parsechangelog -l - -S Version)
  [[ $changelog_version == "$version" ]] ||
    fail "changelog.gz: latest entry is $changelog_version, the project is $version"
}

# Names of the packages in a Depends field, without versions or alternatives' bars.
depends_names() {
  tr ',|' '\n\n' <<<"$1" | sed -e 's/(.*)//' -e 's/:.*//' -e 's/[[:space:]]//g' | sed '/^$/d' | sort -u
}

# Runs cpack into DIR and prints the package's path. Run in a subshell,
# so it says what went wrong and leaves failing the step to its caller.
make_deb() {
  local dir=$1 deb=$1/${package}_${version}_amd64.deb debug=$1/${dbgsym}_${version}_amd64.deb
  if ! cpack --config "$build/CPackConfig.cmake" -B "$dir" >"$dir.log" 2>&1; then
    cat "$dir.log" >&2
    return 1
  fi
  if [[ ! -f $deb || ! -f $debug ]]; then
    echo "cpack made not both ${deb##*/} and ${debug##*/}; it made: $(cd "$dir" && echo *.deb)" >&2
    return 1
  fi
  echo "$deb"
}

# The debug symbols package beside a package make_deb made.
dbgsym_of() {
  echo "${1%/*}/${dbgsym}_${version}_amd64.deb"
}

check_deb() {
  # A packager's umask must not reach the package's directories.
  local deb
  deb=$(umask 077 && make_deb "$work/cpack") || {
    fail "no package was built"
    return
  }

  local field want
  for field in Package:$package Version:$version Architecture:amd64 Section:games Description:"Launcher for Korrin"; do
    want=${field#*:}
    [[ $(dpkg-deb -f "$deb" "${field%%:*}" | head -n 1) == "$want" ]] ||
      fail "control field ${field%%:*} is '$(dpkg-deb -f "$deb" "${field%%:*}" | head -n 1)', expected '$want'"
  done
  [[ -n $(dpkg-deb -f "$deb" Maintainer) ]] || fail "control: no Maintainer"

  diff -u --label expected-files.txt --label "${deb##*/}" <(expected_files | sed 's|^|usr/|') \
    <(dpkg-deb -c "$deb" | grep -v '^d' | awk '{ print $6 }' | sed 's|^\./||' | sort) ||
    fail "the package's files differ from tests/packaging/expected-files.txt"

  # Every shared library the program loads must come from a package it
  # depends on, which is what dpkg-shlibdeps is there to work out.
  local depends lib owners
  depends=$(depends_names "$(dpkg-deb -f "$deb" Depends)")
  [[ -n $depends ]] || fail "control: no Depends"
  dpkg-deb -x "$deb" "$work/root"
  for lib in $(readelf -d "$work/root/usr/games/$package" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    owners=$( (dpkg-query -S "*/x86_64-linux-gnu/$lib" 2>/dev/null || true) |
      sed 's/: .*//' | tr ',' '\n' | sed -e 's/:.*//' -e 's/ //g' | sort -u)
    if [[ -z $owners ]]; then
      fail "$lib: no installed package holds it"
    elif [[ -z $(comm -12 <(echo "$owners") <(echo "$depends")) ]]; then
      fail "$lib comes from $(echo $owners), which Depends does not name: $(echo $depends)"
    fi
  done

  local modes
  modes=$(dpkg-deb -c "$deb" | awk '{ print $1 }' | sort -u | grep -v -x -e drwxr-xr-x -e -rw-r--r-- -e -rwxr-xr-x || true)
  [[ -z $modes ]] || fail "the package holds entries with modes other than 755 and 644: $(xargs <<<"$modes")"

  # Built with Debian's hardening flags: lintian names none missing, and
  # the program shows them itself. No override may hide a tag.
  local report status=0 program=$work/root/usr/games/$package
  report=$(lintian --no-override --pedantic --fail-on error,warning --display-info "$deb" "$(dbgsym_of "$deb")" 2>&1) || status=$?
  echo "$report" >&2
  ((status == 0)) || fail "lintian finds errors or warnings in ${deb##*/} or its debug symbols package"
  ! grep -q ' hardening-' <<<"$report" || fail "lintian finds hardening missing: $(grep -o ' hardening-[a-z-]*' <<<"$report" | sort -u | xargs)"
  readelf -d "$program" | grep -q 'FLAGS.*BIND_NOW\|FLAGS_1.*NOW' || fail "$package is not linked with -z now"
  readelf -l "$program" | grep -q GNU_RELRO || fail "$package has no RELRO segment"
  readelf -h "$program" | grep -q 'Type:.*DYN' || fail "$package is not a position-independent executable"
  local symbols
  symbols=$(readelf --dyn-syms -W "$program")
  grep -q ' __stack_chk_fail' <<<"$symbols" || fail "$package is not built with the stack protector"
  grep -q ' __[a-z]*_chk@' <<<"$symbols" || fail "$package calls no fortified libc function"

  # Stripped, with its symbols in the debug package under its build id,
  # where they turn an address of the program into a function and a line.
  local debug=$(dbgsym_of "$deb") id debug_file address where
  readelf -S -W "$program" | grep -q -e ' \.debug_' -e ' \.symtab ' && fail "$package is not stripped"
  [[ $(dpkg-deb -f "$debug" Package Section Depends | xargs) == "Package: $dbgsym Section: debug Depends: $package (= $version)" ]] ||
    fail "${debug##*/}: control is '$(dpkg-deb -f "$debug" Package Section Depends | xargs)'"
  id=$(readelf -n "$program" | sed -n 's/.*Build ID: //p')
  debug_file=usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  diff -u --label expected --label "${debug##*/}" \
    <(printf '%s\n' "$debug_file" usr/share/doc/$dbgsym/changelog.gz usr/share/doc/$dbgsym/copyright | sort) \
    <(dpkg-deb -c "$debug" | grep -v '^d' | awk '{ print $6 }' | sed 's|^\./||' | sort) ||
    fail "${debug##*/} does not hold the symbols of build id '$id' and its copyright"
  dpkg-deb -x "$debug" "$work/root"
  if [[ -f $work/root/$debug_file ]]; then
    address=$(nm "$work/root/$debug_file" | awk '$3 == "main" { print $1 }')
    where=$(addr2line -f -e "$work/root/$debug_file" "0x${address:-0}" | paste -s -d ' ')
    [[ $where == "main "*"src/main.cpp:"[0-9]* ]] || fail "the debug symbols place main at '$where', not in src/main.cpp"
  fi
}

# The time stamps of every archive member of a package and of every entry
# in its tar members, as seconds since the epoch, one per line.
deb_stamps() {
  /usr/bin/python3 - "$1" <<'EOF_PY'
import io, sys, tarfile
data = open(sys.argv[1], "rb").read()
pos = 8  # past "!<arch>\n"; each member has a 60-byte header
while pos < len(data):
    header = data[pos:pos + 60]
    size = int(header[48:58])
    print(int(header[16:28]))
    if b".tar" in header[:16]:
        with tarfile.open(fileobj=io.BytesIO(data[pos + 60:pos + 60 + size])) as archive:
            for entry in archive:
                print(entry.mtime)
    pos += 60 + size + size % 2
EOF_PY
}

# The same for a package and its debug symbols package.
stamps_of() {
  deb_stamps "$1"
  deb_stamps "$(dbgsym_of "$1")"
}

check_reproducible() {
  # Two builds a second apart, from files installed afresh each time: any
  # clock reading or build-time detail would tell them apart.
  unset SOURCE_DATE_EPOCH
  local first second commit_time
  first=$(make_deb "$work/first") || {
    fail "no package was built"
    return
  }
  sleep 1.1
  second=$(make_deb "$work/second") || {
    fail "no second package was built"
    return
  }
  local one other
  for one in "$first" "$(dbgsym_of "$first")"; do
    other=$work/second/${one##*/}
    cmp "$one" "$other" || {
      diff -u <(dpkg-deb -c "$one") <(dpkg-deb -c "$other") >&2 || true
      fail "two builds of ${one##*/} differ"
    }
  done
  commit_time=$(git -C "$source" log -1 --format=%ct)
  [[ $(stamps_of "$first" | sort -u) == "$commit_time" ]] ||
    fail "time stamps in ${first##*/} are not all the last commit's ($commit_time): $(stamps_of "$first" | sort -u | xargs)"

  # Without the history, the latest changelog entry gives the time.
  local copy changelog_time
  copy=$(GIT_DIR=/nonexistent make_deb "$work/no-history") || {
    fail "no package was built without the history"
    return
  }
  changelog_time=$(dpkg-parsechangelog -l "$build/packaging/changelog" -S Timestamp)
  [[ $(stamps_of "$copy" | sort -u) == "$changelog_time" ]] ||
    fail "without history, time stamps are not the changelog's ($changelog_time): $(stamps_of "$copy" | sort -u | xargs)"
}

check_automation() {
  local deb
  deb=$(make_deb "$work/cpack") || {
    fail "no package was built"
    return
  }
  dpkg-deb -x "$deb" "$work/root"
  LAUNCHER_BINARY=$work/root/usr/games/$package PYTHONDONTWRITEBYTECODE=1 \
    /usr/bin/python3 "$source/tests/packaging/test_automation_ignored.py" -v ||
    fail "the packaged launcher does not ignore --automation"
}

# A tree built for tests is never packaged.
check_refused() {
  mkdir -p "$work/cpack"
  if cpack --config "$build/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1; then
    fail "cpack packaged a tree built for tests"
  elif ! tr -s ' \n' '  ' <"$work/cpack.log" | grep -q 'which is for tests only'; then
    cat "$work/cpack.log" >&2
    fail "cpack failed without saying why"
  fi
  [[ -z $(find "$work/cpack" -name '*.deb') ]] || fail "a package was left behind: $(find "$work/cpack" -name '*.deb')"
}

case $step in
  icons) check_icons ;;
  install) check_install ;;
  deb) check_deb ;;
  reproducible) check_reproducible ;;
  automation) check_automation ;;
  refused) check_refused ;;
  *)
    echo "unknown step $step" >&2
    exit 2
    ;;
esac

if ((failures > 0)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "$step: all checks passed"
