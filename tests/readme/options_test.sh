#!/bin/sh
# SPDX-License-Identifier: MIT
# --help and --version of the host program and of filter-image, as the
# manual pages and the README describe them: the text on standard output, nothing
# on standard error, exit status 0; the version is the project's.
# Usage: options_test.sh ENGINE SOURCE VERSION
set -u
engine=$1 source=$2 version=$3
command=$(dirname "$engine")/filter-image
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
status=0
# Each case: the text standard output must hold (a whole line), then the arguments.
while IFS='|' read -r want args; do
  [ -n "$want" ] || continue
  # shellcheck disable=SC2086
  case $args in
    command*) "$command" ${args#command} >"$out" 2>"$err" ;;
    *) "$engine" $args >"$out" 2>"$err" ;;
  esac
  got=$?
  if [ $got -ne 0 ] || [ -s "$err" ] || ! grep -q -x -F -e "$want" "$out"; then
    echo "$args: exit $got, standard output:"; cat "$out"; echo "standard error:"; cat "$err"
    status=1
  fi
done <<EOF_CASES
usage: filter-host-engine [--plugin PATH] [--log FILE] [--log-level LEVEL] [--quiet] SCRIPT [ARG...]|--help
usage: filter-host-engine [--plugin PATH] [--log FILE] [--log-level LEVEL] [--quiet] SCRIPT [ARG...]|-h
filter-host-engine $version|--version
filter-host-engine $version|--version --plugin /nonexistent
usage: filter-image [OPTION...] IN OUT SPEC|command --help
usage: filter-image [OPTION...] IN OUT SPEC|command -h
filter-image $version|command --version
EOF_CASES
exit $status
