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

out=$(printf '%s\n' "${list[@]}" | sort |
  xargs -P "$(nproc)" -n 4 "$tidy" -p "$build" --quiet 2>/dev/null |
  grep -E "warning: .*\[readability-identifier-naming\]" | grep -v "^$build/" | sed "s#^$root/##" | sort -u)
if [ -n "$out" ]; then
  echo "$out"
  echo "naming: $(wc -l <<<"$out") names break the convention in ${#list[@]} files checked (.clang-tidy)"
  exit 1
fi
echo "naming: ${#list[@]} files follow the convention"
