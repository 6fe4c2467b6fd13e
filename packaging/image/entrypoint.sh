#!/bin/sh
# The image's entry point: a headless, ephemeral Tavolin listening on
# $TAVOLIN_HTTP (default 0.0.0.0:8787), serving the routes of /routes when a
# file is mounted there (and following its edits). Arguments that start
# with "-" are added to tavolin's; any other first argument is a command to
# run instead ("docker run IMAGE tavolin --version").
set -e
case ${1-} in
  "" | -*) ;;
  *) exec "$@" ;;
esac
set -- --headless --ephemeral --http "${TAVOLIN_HTTP:-0.0.0.0:8787}" "$@"
if [ -f /routes ]; then set -- --routes /routes "$@"; fi
# The control API, on the listener too (a test in another container reaches
# it there), when a token is given: $TAVOLIN_CONTROL_TOKEN, or a file
# mounted at /control-token.
if [ -f /control-token ]; then
  set -- --control-token-file /control-token --control-on-listener "$@"
elif [ -n "${TAVOLIN_CONTROL_TOKEN-}" ]; then
  set -- --control-on-listener "$@"
fi
# exec: tavolin is process 1 and takes SIGTERM itself (exit 0).
exec tavolin "$@"
