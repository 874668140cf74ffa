#!/usr/bin/env bash
# Checks a built kestrune .deb: it holds exactly the files the README's
# "Install as a service" section lists, lintian finds no error in it, and
# systemd-analyze accepts its units (run against the extracted package, so
# the programs are at their ExecStart paths without installing anything).
set -euo pipefail
cd "$(dirname "$0")/.."
deb=${1:?usage: check-package.sh PACKAGE.deb}

# The README lists the files between two markers, one "- `/path`" a line.
expected=$(sed -n '/<!-- package-contents -->/,/<!-- \/package-contents -->/p' README.md |
  sed -n 's/^- `\(\/[^`]*\)`.*/\1/p' | sort)
actual=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|' | sort)
if [ -z "$expected" ]; then
  echo "check-package: no file list found in README.md" >&2
  exit 1
fi
if [ "$expected" != "$actual" ]; then
  echo "check-package: the package's files differ from README.md's list (< README, > package):" >&2
  diff <(echo "$expected") <(echo "$actual") >&2 || true
  exit 1
fi
echo "package contents: $(echo "$actual" | wc -l) files, as README.md lists"

# Errors fail; warnings are shown.
lintian --allow-root --fail-on error --tag-display-limit 0 "$deb"
echo "lintian: no errors"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
# The targets the units name (sysinit.target, network-online.target...)
# come from the machine's systemd; the package's own files win.
cp -an /lib/systemd/system/. "$root/lib/systemd/system/"
# verify reports bad settings as "ignoring" and still exits 0: any output
# is a failure.
units=$(cd "$root" && ls lib/systemd/system/kestrune-*.service | sed 's|^|/|')
# shellcheck disable=SC2086
out=$(systemd-analyze verify --man=no --root="$root" $units 2>&1) || { echo "$out" >&2; exit 1; }
if [ -n "$out" ]; then
  echo "systemd-analyze verify:" >&2
  echo "$out" >&2
  exit 1
fi
echo "systemd-analyze verify: $(echo $units | wc -w) units accepted"
