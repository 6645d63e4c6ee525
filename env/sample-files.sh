#!/usr/bin/env bash
# Runs inside the build root while the dev script makes it: real media files that
# nobody here made, for the suite's table of real inputs. Debian 12's versions of
# these two packages ship sample videos that their later versions no longer carry,
# so those versions are fetched by name from Debian 12's suite and unpacked, not
# installed (their dependencies are of another release), into /opt/samples.
set -euo pipefail
dest=/opt/samples
packages="golang-github-gabriel-vasile-mimetype-dev python3-imageio"
sources=/etc/apt/sources.list.d/samples.list
# The root's own archive, for the other suite.
mirror=$(awk '$1 == "deb" { print $2; exit }' /etc/apt/sources.list)
[ -n "$mirror" ] || { echo "sample-files.sh: no archive in /etc/apt/sources.list" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work" "$sources"; apt-get update -q >/dev/null' EXIT
echo "deb $mirror bookworm main" >"$sources"
apt-get update -q >/dev/null
cd "$work"
for package in $packages; do
    apt-get download -q -o APT::Sandbox::User=root "$package/bookworm" >/dev/null
done
mkdir -p "$dest"
for deb in *.deb; do dpkg-deb -x "$deb" "$dest"; done
