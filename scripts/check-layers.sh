#!/usr/bin/env bash
# The layer check: every folder is a layer, and a file may include only its own layer and the
# ones below it. Prints each include that goes up (file, line, both layers) and fails.
# tools/devserver/ keeps its own codec: it includes only itself and runtime/Md5.h.
# tests/, bench/ and fuzz/ may include anything. The build runs this before compiling a layer.
#
#   scripts/check-layers.sh [SOURCE_DIR]
set -uo pipefail
cd "${1:-$(dirname "$0")/..}" || exit 2

# Lowest first; anything of ours that is not a layer (tests/, bench/, fuzz/) sits above them all.
layers=(runtime settings oscar bot session plugin tools)
declare -A rank
for i in "${!layers[@]}"; do rank[${layers[$i]}]=$i; done
for other in tests bench fuzz; do rank[$other]=${#layers[@]}; done

status=0
while IFS=: read -r file line text; do
  target=${text#*\"}
  target=${target%%\"*}
  from=${file%%/*}
  # A path the tests' include directory resolves is a file of tests/.
  [[ -z ${rank[${target%%/*}]:-} && -f tests/$target ]] && target=tests/$target
  to=${target%%/*}
  if [[ $file == tools/devserver/* ]]; then
    if [[ $target != tools/devserver/* && $target != runtime/Md5.h ]]; then
      echo "$file:$line: the local server includes $target (it may include only tools/devserver/ and runtime/Md5.h)"
      status=1
    fi
  elif [[ $target == */* && -n ${rank[$to]:-} && ${rank[$to]} -gt ${rank[$from]} ]]; then
    echo "$file:$line: layer $from includes $target of layer $to, which is above it"
    status=1
  fi
done < <(grep -rnE --include='*.h' --include='*.cpp' --include='*.c' \
  '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "${layers[@]}" 2>/dev/null)

[ $status -eq 0 ] || echo "check-layers: includes go up a layer (order: ${layers[*]})"
exit $status
