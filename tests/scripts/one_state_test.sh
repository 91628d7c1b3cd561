#!/usr/bin/env bash
# The desktop program has one application state: one type, made in one
# place at start-up, and no command state made lazily or reached through a
# hidden holder.
set -euo pipefail

shell=$1/shells/desktop
failed=0
fail() {
  echo "FAIL: $1" >&2
  failed=1
}
# Program sources only: the tests build states of their own.
sources() {
  grep -rlE --include='*.cpp' --include='*.hpp' "$@" "$shell" | grep -v '_test\.cpp$' || true
}

types=$(grep -rEn --include='*.cpp' --include='*.hpp' \
  '^[[:space:]]*(struct|class)[[:space:]]+[A-Za-z]*State[[:space:]]*(final[[:space:]]*)?(:[^;]*)?\{' "$shell" |
  grep -vE '(struct|class)[[:space:]]+(SessionState|ViewState|DiskState)\b' || true)
count=$(printf '%s' "$types" | grep -c . || true)
[[ $count -eq 1 ]] || fail "one application state type expected, found $count: $types"
[[ $types == *AppState* ]] || fail "the one state type is not AppState: $types"

made=$(grep -rEn --include='*.cpp' 'make_(shared|unique)<(commands::|shell::)?(AppState|ShellState)>' "$shell" |
  grep -v '_test\.cpp:' || true)
count=$(printf '%s' "$made" | grep -c . || true)
[[ $count -eq 1 && $made == *startup.cpp* ]] || fail "the state is made once, in start-up: $made"

lazy=$(sources -e 'call_once' -e 'once_flag' -e 'weak_ptr<Holder>' -e 'class Holder')
[[ -z $lazy ]] || fail "a state made at first use: $lazy"
hidden=$(sources -e 'registered_session_unlocked' -e 'close_registered_session' \
  -e 'registered_copies_in_progress' -e 'registered_resolve_mounted_path')
[[ -z $hidden ]] || fail "a free function reaches a hidden state: $hidden"

exit $failed
