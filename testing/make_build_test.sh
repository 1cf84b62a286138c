#!/usr/bin/env bash
# `make build` on a fresh clone without node_modules installs the front end's
# npm modules before compiling, once, and again only after the lock file
# changes. Runs in a temporary clone of the source tree with stand-ins for
# npm and cmake on PATH, so it needs no network and compiles nothing.
#   make_build_test.sh <source dir>
set -euo pipefail
src=${1:?source dir}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() {
  echo "FAIL: $*" >&2
  [ -f "$tmp/calls" ] && sed 's/^/  call: /' "$tmp/calls" >&2
  exit 1
}

if git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
  git clone -q --no-hardlinks "$src" "$tmp/clone"
else
  # A source tree that is no checkout: a copy without what a build leaves.
  mkdir "$tmp/clone"
  tar -C "$src" --exclude=./build --exclude='./build-*' --exclude=node_modules -cf - . | tar -C "$tmp/clone" -xf -
fi
# The tree under test may hold changes not committed yet: the files this
# test is about come from the working tree.
cp "$src/Makefile" "$tmp/clone/Makefile"
cp "$src/scripts/install-npm" "$src/scripts/install-deps" "$tmp/clone/scripts/"
clone="$tmp/clone"
[ ! -e "$clone/frontend/node_modules" ] || fail "a fresh clone has no node_modules"

# Stand-ins: each records its working folder and arguments, in call order.
mkdir "$tmp/bin"
cat > "$tmp/bin/npm" <<'STUB'
#!/usr/bin/env bash
echo "npm $(basename "$PWD") $*" >> "$QELM_TEST_CALLS"
[ "$1" = ci ] && mkdir -p node_modules/vite
exit 0
STUB
cat > "$tmp/bin/cmake" <<'STUB'
#!/usr/bin/env bash
echo "cmake $*" >> "$QELM_TEST_CALLS"
STUB
chmod +x "$tmp/bin/npm" "$tmp/bin/cmake"
export QELM_TEST_CALLS="$tmp/calls"
run_build() {
  : > "$tmp/calls"
  PATH="$tmp/bin:$PATH" make -s -C "$clone" build CMAKE="$tmp/bin/cmake" > "$tmp/out" 2>&1 || fail "make build failed: $(cat "$tmp/out")"
}

run_build
first=$(head -n1 "$tmp/calls")
[ "$first" = "npm frontend ci --no-audit --no-fund --loglevel=error" ] || fail "first step is not npm ci in frontend: $first"
grep -q '^cmake --build build' "$tmp/calls" || fail "no compile step after the install"
[ "$(grep -c '^npm' "$tmp/calls")" = 1 ] || fail "npm ran more than once"
grep -q '^npm testing' "$tmp/calls" && fail "the build installed the test modules"
[ -f "$clone/frontend/node_modules/.qelm-stamp" ] || fail "no stamp after the install"

# Nothing changed: no install.
sleep 1
run_build
grep -q '^npm' "$tmp/calls" && fail "installed again without a change"
grep -q '^cmake --build build' "$tmp/calls" || fail "no compile step on the second build"

# A newer lock file: installed again.
sleep 1
touch "$clone/frontend/package-lock.json"
run_build
[ "$(head -n1 "$tmp/calls")" = "npm frontend ci --no-audit --no-fund --loglevel=error" ] || fail "a changed lock file was not installed"

# Without npm at all: one line saying what to do, and nothing compiled.
mkdir "$tmp/nonpm"
for tool in bash make git env mkdir cat rm touch basename dirname sed; do
  ln -s "$(command -v "$tool")" "$tmp/nonpm/$tool"
done
rm -rf "$clone/frontend/node_modules"
: > "$tmp/calls"
if PATH="$tmp/nonpm" make -s -C "$clone" build CMAKE="$tmp/bin/cmake" > "$tmp/out" 2>&1; then
  fail "make build went on without npm"
fi
grep -q 'npm is missing; run `make deps` first' "$tmp/out" || fail "no hint to run make deps: $(cat "$tmp/out")"
grep -q '^cmake' "$tmp/calls" && fail "compiled without npm"
echo "ok"
