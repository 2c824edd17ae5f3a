#!/usr/bin/env bash
# CI: ./test from a clone of this commit inside a 0700 folder, made and run
# under umask 077: no test may depend on where the tree lies or on the
# umask. The clone is removed afterwards.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
umask 077
private=$(mktemp -d "${TMPDIR:-/tmp}/kestrovin-private.XXXXXX")
trap 'rm -rf "$private"' EXIT
git clone --quiet --no-hardlinks . "$private/kestrovin"
# The page's test tools come from the lockfile again; the clone has none.
"$private/kestrovin/test"
echo "./test from a 0700 folder: passed"
