#!/usr/bin/env bash
# header_costs.sh DIR [HEADER...]: what touching each header would compile and link again in the
# built folder DIR, without building: ninja's dry run after the touch (the header's time is put
# back after), each edge priced at its time in DIR's .ninja_log. DIR should come from a build from
# scratch without a compiler launcher (scripts/build_costs.sh), so that the log holds real times.
#
# header_costs.sh --units DIR [HEADER...]: how many of DIR's compile units (compile_commands.json,
# unity batches as they are compiled) include each header, from the compiler's own dependency
# lists: no build of DIR is needed, only its configure. ZUNOR_JOBS units are scanned at once
# (default 2).
#
# Without a header, every header of the store (pimlax_menubar/store/*.h).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
units=0
if [[ "${1:-}" == "--units" ]]; then
  units=1
  shift
fi
dir="${1:?built folder}"
shift
if (($# == 0)); then
  set -- "$root"/pimlax_menubar/store/*.h
fi

if ((units)); then
  [[ -f "$dir/compile_commands.json" ]] || { echo "no $dir/compile_commands.json" >&2; exit 1; }
  deps="$(mktemp -d)"
  trap 'rm -rf "$deps"' EXIT
  # Each unit's command with its output replaced by a dependency list; the precompiled header's own
  # unit is left out (it holds headers from outside the tree only).
  /usr/bin/python3 - "$dir/compile_commands.json" "$deps" <<'PY' | xargs -0 -P "${ZUNOR_JOBS:-2}" -n 1 bash -c || true
import json, shlex, sys
entries = json.load(open(sys.argv[1]))
for i, e in enumerate(entries):
    if e["file"].endswith("cmake_pch.hxx.cxx"):
        continue
    words = shlex.split(e["command"]) if "command" in e else e["arguments"]
    kept, skip = [], False
    for w in words:
        if skip:
            skip = False
            continue
        if w in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if w in ("-MD", "-MMD", "-Winvalid-pch") or w.endswith(".gch"):
            continue
        kept.append(w)
    kept += ["-M", "-MF", f"{sys.argv[2]}/{i}.d", "-o", "/dev/null"]
    sys.stdout.write("cd " + shlex.quote(e["directory"]) + " && " + shlex.join(kept) + " 2>/dev/null\0")
PY
  # A unit that does not compile here (a generated file not made yet) counts for none.
  printf '%-50s %6s\n' header units
  for header in "$@"; do
    path="$(realpath "$header")"
    count="$(grep -lF -- "$path" "$deps"/*.d 2>/dev/null | wc -l || true)"
    printf '%-50s %6d\n' "$(basename "$header")" "$count"
  done
  exit 0
fi

log="$dir/.ninja_log"
[[ -f "$log" ]] || { echo "no $log" >&2; exit 1; }
printf '%-50s %6s %6s %8s\n' header units links seconds
ref="$(mktemp)"
# A copy of the build file that nothing generates: ninja then does not look at whether CMake should
# run again first (a dry run of that would stop there).
cp "$dir/build.ninja" "$dir/.header_costs.ninja"
for header in "$@"; do
  touch -r "$header" "$ref"
  touch "$header"
  # ninja names each edge by its description; compiles and links name their output last.
  ninja -C "$dir" -f .header_costs.ninja -n 2>/dev/null | sed -n 's/^\[[0-9]*\/[0-9]*\] \(Building CXX object\|Linking CXX \(executable\|static library\)\) //p' \
    >"$dir/.header_costs" || true
  touch -r "$ref" "$header"
  awk -F'\t' -v header="$(basename "$header")" '
    FNR == NR { wanted[$0] = 1; next }
    FNR > 1 && ($4 in wanted) { t[$4] = ($2 - $1) / 1000 }
    END {
      for (o in wanted) { s += t[o]; if (o ~ /\.o$/) units++; else links++ }
      printf "%-50s %6d %6d %8.0f\n", header, units, links, s
    }' "$dir/.header_costs" "$log"
done
rm -f "$dir/.header_costs" "$dir/.header_costs.ninja" "$ref"
