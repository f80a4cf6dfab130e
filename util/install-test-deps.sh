#!/bin/sh
# Install the Debian packages named on the command line that are missing.
# As root this runs apt-get; otherwise it only reports what is missing.
# Under CI (CI=true) a package that stays missing fails the run.
missing=""
for pkg in "$@"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" ||
    missing="$missing $pkg"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" = 0 ]; then
  echo "installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq $missing && exit 0
  echo "could not install:$missing" >&2
else
  echo "missing test packages (run as root to install):$missing" >&2
fi
[ "${CI:-}" = true ] && exit 1
exit 0
