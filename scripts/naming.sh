#!/usr/bin/env bash
# Checks the naming convention of .clang-tidy on the C++ files of src/ that recent work touched:
# every .cpp file changed, and for a changed header its own .cpp file (or one that includes it),
# with the headers of src/ they include. Existing names are renamed in one step, so a touched
# file is expected to be clean as a whole.
#
# Usage: scripts/naming.sh <build folder> [since]
#   <build folder>  a Linux build with compile_commands.json (Windows-only files are not read)
#   since           a commit: the files changed after it; default: the commits of the last
#                   24 hours of this branch (a working session; CI checks the clone it was given)
# Exit status 1 and one line per offending name; 77 when clang-tidy 17 or later is missing
# (Debian 12's clang-tidy 14 cannot read the code's C++23).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "$1")
since=${2:-}
cd "$root"

tidy=
for v in 19 18 17; do command -v "clang-tidy-$v" >/dev/null && { tidy=clang-tidy-$v; break; }; done
[ -n "$tidy" ] || { echo "naming: no clang-tidy 17 or later; not checked"; exit 77; }
[ -f "$build/compile_commands.json" ] || { echo "naming: $build has no compile_commands.json"; exit 1; }
git rev-parse --git-dir >/dev/null 2>&1 || { echo "naming: not a git clone; not checked"; exit 77; }

if [ -n "$since" ]; then
  changed=$(git diff --name-only "$since" HEAD -- 'src/*.cpp' 'src/*.h')
else
  changed=$(git log --since=24.hours --name-only --format= -- 'src/*.cpp' 'src/*.h')
fi
# Files as they are now (removed and renamed ones drop out); a header stands for its includers.
declare -A files=()
for f in $changed; do
  [ -f "$f" ] || continue
  case $f in
    *_win.cpp) ;;
    *.cpp) files[$f]=1 ;;
    *.h)
      # Its own source file, else the first that includes it (the header's names are checked
      # wherever it is read; one reading is enough).
      c=${f%.h}.cpp
      [ -f "$c" ] || c=$(grep -rlF "#include \"${f#src/}\"" src --include='*.cpp' | grep -v '_win\.cpp$' | sort | head -n1)
      [ -n "$c" ] && files[$c]=1 ;;
  esac
done
# Only files the build compiles (a platform file of another system has no command).
list=()
for f in "${!files[@]}"; do
  grep -qF "\"file\": \"$root/$f\"" "$build/compile_commands.json" && list+=("$f")
done
if [ ${#list[@]} -eq 0 ]; then
  echo "naming: no C++ file of src/ changed"
  exit 0
fi

# A file found clean is noted in a cache outside the clone (like the compiler cache), under a
# digest of what its check read: the file, the headers of src/ it includes (from the build's
# dependency records), .clang-tidy and clang-tidy's version; only what changed since is read again.
cache=${KV_CACHE_ROOT:-$HOME/.cache/kestrelvane}/naming
mkdir -p "$cache"
export root build tidy cache
check_one() {
  local f=$1 obj digest out
  obj=$(python3 -c 'import json,sys; print(next((e.get("output") or "") for e in json.load(open(sys.argv[1])) if e["file"] == sys.argv[2]))' \
        "$build/compile_commands.json" "$root/$f" 2>/dev/null)
  digest=$( { cat "$root/$f" "$root/.clang-tidy"; "$tidy" --version;
              [ -n "$obj" ] && ninja -C "$build" -t deps "$obj" 2>/dev/null | grep -oE "$root/src/[^ ]+\.h" | sort -u | xargs -r cat; } |
            sha256sum | cut -c1-32)
  [ -f "$cache/$digest" ] && return 0
  out=$("$tidy" -p "$build" --quiet "$root/$f" 2>/dev/null |
        grep -E "warning: .*\[readability-identifier-naming\]" | grep -v "^$build/" | sed "s#^$root/##")
  if [ -n "$out" ]; then echo "$out"; else touch "$cache/$digest"; fi
}
export -f check_one
out=$(printf '%s\n' "${list[@]}" | sort | xargs -P "$(nproc)" -I{} bash -c 'check_one "$1"' _ {} | sort -u)
if [ -n "$out" ]; then
  echo "$out"
  echo "naming: $(wc -l <<<"$out") names break the convention in ${#list[@]} files checked (.clang-tidy)"
  exit 1
fi
echo "naming: ${#list[@]} files follow the convention"
