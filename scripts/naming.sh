#!/usr/bin/env bash
# Checks the naming convention of .clang-tidy on the C++ files of src/ that recent work touched:
# every .cpp file changed, and for a changed header its own .cpp file (or one that includes it),
# with the headers of src/ they include. Existing names are renamed in one step, so a touched
# file is expected to be clean as a whole.
#
# Usage: scripts/naming.sh <build folder> [since]
#   <build folder>  a Linux build with compile_commands.json (Windows-only files are not read)
#   since           a commit: the files changed since (working tree included); default: the commits of the last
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
  changed=$(git diff --name-only "$since" -- 'src/*.cpp' 'src/*.h')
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
# One pass for all files: "<file> <digest>" lines.
digests=$(printf '%s\n' "${list[@]}" | python3 -c '
import hashlib, json, subprocess, sys
root, build, version = sys.argv[1:4]
out = {e["file"]: e.get("output", "") for e in json.load(open(build + "/compile_commands.json"))}
deps, cur = {}, None
text = subprocess.run(["ninja", "-C", build, "-t", "deps"], capture_output=True, text=True).stdout
for line in text.splitlines():
    if line and not line.startswith(" "):
        cur = line.split(":")[0]
        deps[cur] = []
    elif cur and line.strip().startswith(root + "/src/") and line.strip().endswith(".h"):
        deps[cur].append(line.strip())
rules = open(root + "/.clang-tidy", "rb").read()
for f in sys.stdin.read().split():
    h = hashlib.sha256(rules + version.encode())
    for p in [root + "/" + f] + sorted(set(deps.get(out.get(root + "/" + f, ""), []))):
        try:
            h.update(p[len(root):].encode() + open(p, "rb").read())  # the same for any clone
        except OSError:
            pass
    print(f, h.hexdigest()[:32])
' "$root" "$build" "$("$tidy" --version | tr '\n' ' ')")
export root build tidy cache
check_one() {
  local f=$1 digest=$2 out
  out=$("$tidy" -p "$build" --quiet "$root/$f" 2>/dev/null |
        grep -E "warning: .*\[readability-identifier-naming\]" | grep -v "^$build/" | sed "s#^$root/##")
  if [ -n "$out" ]; then echo "$out"; else touch "$cache/$digest"; fi
}
export -f check_one
out=$(while read -r f digest; do [ -f "$cache/$digest" ] || echo "$f $digest"; done <<<"$digests" |
      xargs -r -P "$(nproc)" -L 1 bash -c 'check_one "$1" "$2"' _ | sort -u)
if [ -n "$out" ]; then
  echo "$out"
  echo "naming: $(wc -l <<<"$out") names break the convention in ${#list[@]} files checked (.clang-tidy)"
  exit 1
fi
echo "naming: ${#list[@]} files follow the convention"
