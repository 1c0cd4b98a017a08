#!/usr/bin/env bash
# Checks that the folders of src/ include one another only downwards: a folder may include
# the folders of the layers below its own, never its own layer's neighbours nor a layer above.
# A new folder must be given a layer here (and in the README's source map) before it builds.
#
# Usage: scripts/layers.sh [root]   (exit status 1 and one line per offending include)
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}

# Lowest first. Keep in step with "Layers" in the README's source map.
layers=(
  "base"
  "win x11 convert"
  "desktop"
  "net identity audio capture clipboard encode input ui rights"
  "rtc update cloud banner question supportui appmask"
  "files"
  "session"
  "lan appbase"
  "install service tray quicksupport"
  "app"
)

declare -A rank
for i in "${!layers[@]}"; do
  for f in ${layers[$i]}; do rank[$f]=$i; done
done

status=0
for dir in "$root"/src/*/; do
  folder=$(basename "$dir")
  if [ -z "${rank[$folder]+x}" ]; then
    echo "src/$folder: no layer given in scripts/layers.sh"
    status=1
    continue
  fi
  # Lines "path:line:#include "other/...""; only includes that name a folder of src/ count.
  while IFS=: read -r file line text; do
    [[ $text =~ include[[:space:]]+\"([^/\"]+)/ ]] || continue
    other=${BASH_REMATCH[1]}
    [ "$other" = "$folder" ] && continue
    [ -d "$root/src/$other" ] || continue
    if [ -z "${rank[$other]+x}" ]; then
      continue  # reported above as a folder without a layer
    fi
    if [ "${rank[$other]}" -ge "${rank[$folder]}" ]; then
      echo "${file#"$root"/}:$line: src/$folder (layer ${rank[$folder]}) includes src/$other (layer ${rank[$other]})"
      status=1
    fi
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[^/"]+/' "$dir" || true)
done
[ $status -eq 0 ] && echo "layers: every include runs downwards (${#rank[@]} folders)"
exit $status
