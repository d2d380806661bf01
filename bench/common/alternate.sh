#!/bin/sh
# Runs benchmark commands in turn, round after round, so that each sees the same disk and
# page-cache weather as the others (for a before-and-after comparison of two builds); every line
# a command prints is prefixed with its label.
#
#   bench/common/alternate.sh ROUNDS 'LABEL=COMMAND ARGS' 'LABEL=COMMAND ARGS' ...
#   e.g. bench/common/alternate.sh 3 'before=/tmp/old/upload_bench 1024 1' \
#          'after=build-bench/bench/web/upload_bench 1024 1'
set -eu
rounds=$1
shift
r=1
while [ "$r" -le "$rounds" ]; do
  for spec in "$@"; do
    label=${spec%%=*}
    cmd=${spec#*=}
    sh -c "$cmd" 2>&1 | sed "s/^/$label: /"
  done
  r=$((r + 1))
done
