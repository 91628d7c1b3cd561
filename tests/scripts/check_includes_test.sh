#!/usr/bin/env bash
# scripts/check-includes over small trees of its own: every kind of breach is
# named and fails the check; tests and includes that run the right way pass.
set -euo pipefail

source_root=$1
check=$source_root/scripts/check-includes
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed=0
fail() {
  echo "FAIL: $1" >&2
  failed=1
}

# make_tree NAME "file:included" ...: a tree whose files include one header each.
make_tree() {
  local dir=$work/$1 pair file inc
  shift
  mkdir -p "$dir"
  for pair in "$@"; do
    file=${pair%%:*}
    inc=${pair#*:}
    mkdir -p "$dir/$(dirname "$file")"
    printf '#include "%s"\n' "$inc" >>"$dir/$file"
  done
  printf '%s' "$dir"
}

# expect_breach NAME MESSAGE PAIRS...: the check fails and says MESSAGE.
expect_breach() {
  local name=$1 message=$2 dir out
  shift 2
  dir=$(make_tree "$name" "$@")
  if out=$("$check" "$dir" 2>&1); then
    fail "$name: passed"
  elif [[ $out != *"$message"* ]]; then
    fail "$name: no \"$message\" in: $out"
  fi
}

expect_breach engine-to-catalog "core/engine may not include core/catalog" \
  "core/engine/engine_snapshots.cpp:core/catalog/lifecycle.hpp"
expect_breach space-to-engine "core/space may not include core/engine" \
  "core/space/core.hpp:core/engine/pending_dir.hpp"
expect_breach storage-to-core "storage may not include core" \
  "storage/router.cpp:core/records/formato.hpp"
expect_breach peer-backends "backends/s3 may not include backends/webdav" \
  "backends/s3/s3_store.cpp:backends/webdav/webdav_store.hpp"
expect_breach platform-to-ours "a platform layer depends on nothing of ours" \
  "platform/winfsp/winfsp.hpp:types/bytes.hpp"
expect_breach unknown-group "no known group" "core/misc/x.hpp:core/records/records.hpp"
expect_breach cycle-in-a-group "has a cycle" \
  "core/engine/a.hpp:core/engine/b.hpp" "core/engine/b.hpp:core/engine/a.hpp"

dir=$(make_tree right-way \
  "core/catalog/lifecycle.cpp:core/engine/engine.hpp" \
  "core/engine/engine.hpp:core/cache/chunk_l2.hpp" \
  "core/engine/engine.hpp:storage/router.hpp" \
  "core/engine/engine_test.cpp:core/catalog/lifecycle.hpp" \
  "mount/host.cpp:platform/winfsp/winfsp.hpp" \
  "storage/router.cpp:storage/executor.hpp" \
  "fs/file_system.cpp:gtest/gtest.h")
if ! out=$("$check" "$dir" 2>&1); then fail "right-way: failed: $out"; fi

# The repository itself.
if ! out=$("$check" "$source_root" 2>&1); then fail "the repository: $out"; fi

exit "$failed"
