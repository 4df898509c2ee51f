#!/bin/bash
# Checks what reaches a player's system: the icon files, and the Debian
# package that dpkg-buildpackage makes of the checkout, its files, its
# control data and lintian's view of it, its debug symbols, that a second
# build from another path is the same bytes, and that its launcher lets no
# WebDriver in. One step per ctest entry, so a failure names its stage:
#   check_package.sh build|icons|files|deb|reproducible|automation OUT_DIR SOURCE_DIR
# The build step copies what git tracks, with the installed ui/node_modules,
# to OUT_DIR/one/ and builds there (dpkg-buildpackage writes its results
# beside the tree it builds); the other steps read what it left. Nothing is
# written outside OUT_DIR but the scratch of the tools themselves.
set -euo pipefail

steps="build|icons|files|deb|reproducible|automation"
if [[ $# -ne 3 ]]; then
  echo "usage: $0 $steps OUT_DIR SOURCE_DIR" >&2
  exit 2
fi
step=$1
mkdir -p "$2"
out=$(cd "$2" && pwd)
source=$(cd "$3" && pwd)

app_id=com.plenthar.korrinlauncher
package=korrin-launcher
dbgsym=$package-dbgsym
# The one place the version and its date are written.
version=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)
upstream=${version#*:}
upstream=${upstream%-*}
release_day=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Date | awk '{ print $2, $3, $4 }')
deb_name=${package}_${version#*:}_amd64
first=$out/one

work=$(mktemp -d "$out/work-$step.XXXXXX")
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

# Copies the tracked files of the checkout, as they are in it, and its
# installed page packages to DIR, then builds the packages there as the
# README says, with what is in the environment (a umask, say) left as the
# caller set it. Run in a subshell: it says what went wrong and leaves
# failing the step to its caller.
build_in() {
  local tree=$1 files
  rm -rf "${tree%/*}"
  mkdir -p "$tree"
  files=${tree%/*}/source-files.txt
  # As root in a user's clone, git would refuse the repository: this only
  # reads it. A failure of git fails the build rather than copying nothing.
  if ! git -c safe.directory="$source" -C "$source" ls-files >"$files"; then
    echo "git cannot list the files of $source" >&2
    return 1
  fi
  [[ -s $files ]] || {
    echo "git lists no file in $source" >&2
    return 1
  }
  # A tracked file deleted in the checkout is left out, as a commit would.
  # (Called as a condition, a function does not stop at a failed command.)
  (cd "$source" && tar --ignore-failed-read --verbatim-files-from -T "$files" -cf - 2>/dev/null) |
    tar -xf - -C "$tree" || return 1
  [[ -d $source/ui/node_modules ]] || {
    echo "no ui/node_modules in $source: run scripts/setup" >&2
    return 1
  }
  cp -a "$source/ui/node_modules" "$tree/ui/" || return 1
  if ! (cd "$tree" && dpkg-buildpackage -us -uc -b) >"${tree%/*}/build.log" 2>&1; then
    tail -n 40 "${tree%/*}/build.log" >&2
    echo "dpkg-buildpackage failed; its log: ${tree%/*}/build.log" >&2
    return 1
  fi
}

# The packages, the .buildinfo and the .changes a build in DIR left.
results_of() {
  printf '%s\n' "$1/$deb_name.deb" "$1/${dbgsym}_${version#*:}_amd64.deb" "$1/$deb_name.buildinfo" "$1/$deb_name.changes"
}

check_build() {
  build_in "$first/corvane-launcher" || {
    fail "no package was built"
    return
  }
  local result
  for result in $(results_of "$first"); do
    [[ -f $result ]] || fail "dpkg-buildpackage made no ${result##*/}; it made: $(cd "$first" && echo *.deb *.changes *.buildinfo)"
  done
}

# The step needs the build step's results.
need_build() {
  local result
  for result in $(results_of "$first"); do
    [[ -f $result ]] || {
      fail "no ${result##*/} in $first: the packaging_build step comes first"
      exit 1
    }
  done
}

unpack() { # package, directory
  mkdir -p "$2"
  dpkg-deb -x "$1" "$2"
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

# What the package holds for the desktop, and that each piece names the
# others and the version of debian/changelog.
check_files() {
  need_build
  local root=$work/root deb=$first/$deb_name.deb
  unpack "$deb" "$root"
  diff -u --label expected-files.txt --label "${deb##*/}" <(expected_files) \
    <(cd "$root" && find . ! -type d | sed 's|^\./||' | sort) ||
    fail "the package's files differ from tests/packaging/expected-files.txt"

  local desktop=$root/usr/share/applications/$app_id.desktop
  local metainfo=$root/usr/share/metainfo/$app_id.metainfo.xml
  local report status=0
  report=$(desktop-file-validate "$desktop" 2>&1) || status=$?
  [[ -z $report ]] || echo "$report" >&2
  # Hints are advice; errors and warnings are faults.
  if ((status != 0)) || grep -v -e ': hint: ' -e '^$' <<<"$report" | grep -q .; then
    fail "desktop-file-validate rejects the packaged desktop entry"
  fi
  appstreamcli validate --no-net --explain "$metainfo" >&2 ||
    fail "appstreamcli validate rejects the packaged metainfo"

  # No screenshot address is set for this build: no screenshot rather than
  # one no catalogue can fetch. With one set, the metadata carries it and
  # still validates.
  ! grep -q '<screenshot' "$metainfo" || fail "metainfo: a screenshot with no address set for it"
  local url=https://example.org/korrin-launcher/ready.png with_url=$work/with-url.metainfo.xml
  cmake -DMETAINFO_TEMPLATE="$source/packaging/$app_id.metainfo.xml.in" -DMETAINFO_OUTPUT="$with_url" \
    -DLAUNCHER_VERSION="$upstream" -DLAUNCHER_RELEASE_DATE=2026-01-02 "-DLAUNCHER_RELEASE_NOTES=<p>Notes.</p>" \
    -DLAUNCHER_SCREENSHOT_URL="$url" -P "$source/packaging/metainfo.cmake"
  grep -q "<image>$url</image>" "$with_url" || fail "metainfo with LAUNCHER_SCREENSHOT_URL set: no <image>$url</image>"
  appstreamcli validate --no-net --explain "$with_url" >&2 ||
    fail "appstreamcli validate rejects the metainfo with LAUNCHER_SCREENSHOT_URL set"

  # The pieces have to name each other: the menu entry starts the packaged
  # program and finds its icon at every size, the metainfo points at the
  # menu entry.
  local exec icon size
  exec=$(desktop_value "$desktop" Exec)
  [[ -x $root/usr/games/${exec%% *} ]] || fail "Exec=$exec: no such program in /usr/games"
  icon=$(desktop_value "$desktop" Icon)
  for size in 32 128 256; do
    local installed=$root/usr/share/icons/hicolor/${size}x$size/apps/$icon.png
    if [[ -f $installed ]]; then
      expect_png "$installed" "$size"
    else
      fail "Icon=$icon: nothing at ${installed#"$root/"}"
    fi
  done
  grep -q "<id>$app_id</id>" "$metainfo" || fail "metainfo: id is not $app_id"
  grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$metainfo" ||
    fail "metainfo: launchable does not name $app_id.desktop"
  grep -q "<binary>${exec%% *}</binary>" "$metainfo" || fail "metainfo: provides no binary ${exec%% *}"
  [[ $(grep -o '<name>[^<]*</name>' "$metainfo" | head -n 1) == "<name>$(desktop_value "$desktop" Name)</name>" ]] ||
    fail "metainfo and desktop entry give different names"

  # Every output that names the version and its date agrees with the
  # changelog's latest entry, read here by dpkg's own parser.
  local date month man changelog_version
  date=$(LC_ALL=C date -u -d "$release_day" +%F)
  month=$(LC_ALL=C date -u -d "$release_day" '+%B %Y')
  grep -q "<release version=\"$upstream\" date=\"$date\">" "$metainfo" ||
    fail "metainfo: no <release version=\"$upstream\" date=\"$date\">: $(grep -o '<release [^>]*>' "$metainfo")"
  man=$(zcat "$root/usr/share/man/man6/$package.6.gz" | grep '^\.TH')
  [[ $man == ".TH KORRIN-LAUNCHER 6 \"$month\" \"$package $upstream\" \"Games\"" ]] ||
    fail "manual page: '$man' names not $upstream of $month"
  changelog_version=$(zcat "$root/usr/share/doc/$package/changelog.gz" | dpkg-parsechangelog -l - -S Version)
  [[ $changelog_version == "$version" ]] || fail "changelog.gz: latest entry is $changelog_version, not $version"

  # One licence throughout: the text at the root, the package's copyright
  # file and what the metainfo tells software centres.
  local copyright=$root/usr/share/doc/$package/copyright license
  cmp "$copyright" "$source/debian/copyright" || fail "the packaged copyright file is not debian/copyright"
  license=$(awk '/^Files: \*$/ { main = 1 } main && /^License:/ { print $2; exit }' "$copyright")
  [[ $license == MIT ]] || fail "copyright: the files of the launcher are under '$license', expected MIT"
  diff -u --label LICENSE --label "copyright, License: $license" <(sed -n '/^Permission/,$p' "$source/LICENSE") \
    <(awk -v name="$license" '/^License:/ { inside = ($0 == "License: " name) ; next } inside && /^ / { print } inside && !/^ / { inside = 0 }' "$copyright" |
      sed -e 's/^ //' -e 's/^\.$//') || fail "copyright: the $license text differs from LICENSE"
  grep -q "<project_license>$license</project_license>" "$metainfo" || fail "metainfo: project_license is not $license"
  grep -q '<metadata_license>CC0-1.0</metadata_license>' "$metainfo" || fail "metainfo: metadata_license is not CC0-1.0"
  ! grep -q '^Copyright: (c)' "$copyright" || fail "copyright: a Copyright field without a year"
  /usr/bin/python3 "$source/tests/packaging/check_copyright.py" "$copyright" "$first/corvane-launcher" \
    "$first/source-files.txt" >&2 || fail "debian/copyright does not read as the machine-readable format wants"
}

# Names of the packages in a Depends field, without versions or alternatives' bars.
depends_names() {
  tr ',|' '\n\n' <<<"$1" | sed -e 's/(.*)//' -e 's/:.*//' -e 's/[[:space:]]//g' | sed '/^$/d' | sort -u
}

check_deb() {
  need_build
  local deb=$first/$deb_name.deb debug=$first/${dbgsym}_${version#*:}_amd64.deb root=$work/root
  local field want
  for field in Package:$package Version:$version Architecture:amd64 Section:games Priority:optional \
    Description:"Launcher for Korrin" Maintainer:"$(sed -n 's/^Maintainer: //p' "$source/debian/control")"; do
    want=${field#*:}
    [[ $(dpkg-deb -f "$deb" "${field%%:*}" | head -n 1) == "$want" ]] ||
      fail "control field ${field%%:*} is '$(dpkg-deb -f "$deb" "${field%%:*}" | head -n 1)', expected '$want'"
  done
  unpack "$deb" "$root"
  local program=$root/usr/games/$package

  # Every shared library the program loads must come from a package it
  # depends on, which is what dpkg-shlibdeps is there to work out.
  local depends lib owners
  depends=$(depends_names "$(dpkg-deb -f "$deb" Depends)")
  [[ -n $depends ]] || fail "control: no Depends"
  for lib in $(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    owners=$( (dpkg-query -S "*/x86_64-linux-gnu/$lib" 2>/dev/null || true) |
      sed 's/: .*//' | tr ',' '\n' | sed -e 's/:.*//' -e 's/ //g' | sort -u)
    if [[ -z $owners ]]; then
      fail "$lib: no installed package holds it"
    elif [[ -z $(comm -12 <(echo "$owners") <(echo "$depends")) ]]; then
      fail "$lib comes from $(echo $owners), which Depends does not name: $(echo $depends)"
    fi
  done

  local one modes
  for one in "$deb" "$debug"; do
    modes=$(dpkg-deb -c "$one" | awk '{ print $1 }' | sort -u)
    [[ -n $modes ]] || fail "${one##*/}: dpkg-deb lists no entry"
    modes=$(grep -v -x -e drwxr-xr-x -e -rw-r--r-- -e -rwxr-xr-x -e lrwxrwxrwx <<<"$modes" || true)
    [[ -z $modes ]] || fail "${one##*/} holds entries with modes other than 755 and 644: $(xargs <<<"$modes")"
  done

  # lintian on the upload as a whole, both packages and the .buildinfo;
  # no override may hide a tag.
  local report status=0
  report=$(lintian --no-override --pedantic --display-info --fail-on error,warning "$first/$deb_name.changes" 2>&1) ||
    status=$?
  echo "$report" >&2
  if ((status != 0)) || grep -q '^[EW]: ' <<<"$report"; then
    fail "lintian finds errors or warnings in ${deb_name}.changes"
  fi
  ! grep -q ' hardening-' <<<"$report" || fail "lintian finds hardening missing: $(grep -o ' hardening-[a-z-]*' <<<"$report" | sort -u | xargs)"

  # Built with Debian's hardening flags, which the program shows itself.
  readelf -d "$program" | grep -q 'FLAGS.*BIND_NOW\|FLAGS_1.*NOW' || fail "$package is not linked with -z now"
  readelf -l "$program" | grep -q GNU_RELRO || fail "$package has no RELRO segment"
  readelf -h "$program" | grep -q 'Type:.*DYN' || fail "$package is not a position-independent executable"
  local symbols sections
  symbols=$(readelf --dyn-syms -W "$program")
  grep -q ' __stack_chk_fail' <<<"$symbols" || fail "$package is not built with the stack protector"
  grep -q ' __[a-z]*_chk@' <<<"$symbols" || fail "$package calls no fortified libc function"
  sections=$(readelf -S -W "$program")
  ! grep -q -e ' \.debug_' -e ' \.symtab ' <<<"$sections" || fail "$package is not stripped"
  ! grep -q ' \.comment ' <<<"$sections" || fail "$package keeps the compiler's .comment section"

  # The shipped flavour: no sanitizer or fuzzing runtime, the page compiled
  # in rather than taken from the Vite dev server. (That it lets no
  # WebDriver in is the automation step.)
  ! grep -q -e ' __asan_' -e ' __tsan_' -e ' __ubsan_' -e ' __sanitizer_' <<<"$symbols" ||
    fail "$package is built with a sanitizer or for fuzzing"
  ! readelf -d "$program" | grep -q 'NEEDED.*lib[a-z]*san\.' || fail "$package loads a sanitizer runtime"
  ! grep -q -a 'http://127.0.0.1:1420/' "$program" || fail "$package loads its page from the Vite dev server"

  # Stripped, with its symbols in the debug package Debian's way: found by
  # the build id, which turns an address of the program into a function
  # and a line.
  local id debug_file where
  id=$(readelf -n "$program" | sed -n 's/.*Build ID: //p')
  [[ -n $id ]] || fail "$package has no build id"
  for field in Package:$dbgsym Version:$version Section:debug Depends:"$package (= $version)" \
    Auto-Built-Package:debug-symbols Build-Ids:"$id"; do
    want=${field#*:}
    [[ $(dpkg-deb -f "$debug" "${field%%:*}") == "$want" ]] ||
      fail "${debug##*/}: field ${field%%:*} is '$(dpkg-deb -f "$debug" "${field%%:*}")', expected '$want'"
  done
  debug_file=usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  diff -u --label expected --label "${debug##*/}" \
    <(printf '%s\n' "$debug_file" "usr/share/doc/$dbgsym -> $package" | sort) \
    <(dpkg-deb -c "$debug" | grep -v '^d' | awk '{ $1 = $2 = $3 = $4 = $5 = ""; print }' | sed -e 's/^ *//' -e 's|^\./||' | sort) ||
    fail "${debug##*/} does not hold the symbols of build id '$id' and the link to the launcher's documents"
  unpack "$debug" "$root"
  where=$(gdb -batch -nx -iex "set debug-file-directory $root/usr/lib/debug" -ex 'info line main' "$program" 2>&1)
  [[ $where == *'of "'*'src/main.cpp"'*'<main'* ]] || fail "gdb does not place main in src/main.cpp by the debug symbols: $where"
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

check_reproducible() {
  need_build
  # Another clone path, deeper and of another name, another umask, another
  # time zone, later: none may reach the packages.
  local second=$out/two/clone/at/another/path
  (umask 077 && TZ=Pacific/Kiritimati build_in "$second/launcher-copy") || {
    fail "no second package was built"
    return
  }
  local one other
  for one in "$first/$deb_name.deb" "$first/${dbgsym}_${version#*:}_amd64.deb"; do
    other=$second/${one##*/}
    if [[ ! -f $other ]]; then
      fail "the second build made no ${one##*/}"
    elif ! cmp "$one" "$other"; then
      diff -u <(dpkg-deb -c "$one") <(dpkg-deb -c "$other") >&2 || true
      fail "the builds of ${one##*/} from two clone paths differ"
    fi
  done
  # Every time stamp is the changelog's latest entry's (SOURCE_DATE_EPOCH).
  local stamps changelog_time
  changelog_time=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Timestamp)
  stamps=$(for one in "$first"/*.deb; do deb_stamps "$one"; done | sort -u | xargs)
  [[ $stamps == "$changelog_time" ]] ||
    fail "time stamps in the packages are not all the changelog's ($changelog_time): $stamps"
  rm -rf "$out/two"
}

check_automation() {
  need_build
  unpack "$first/$deb_name.deb" "$work/root"
  LAUNCHER_BINARY=$work/root/usr/games/$package PYTHONDONTWRITEBYTECODE=1 \
    /usr/bin/python3 "$source/tests/packaging/test_automation_ignored.py" -v ||
    fail "the packaged launcher does not ignore --automation"
}

case $step in
  build) check_build ;;
  icons) check_icons ;;
  files) check_files ;;
  deb) check_deb ;;
  reproducible) check_reproducible ;;
  automation) check_automation ;;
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
