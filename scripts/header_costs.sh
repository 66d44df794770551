#!/usr/bin/env bash
# header_costs.sh DIR HEADER...: what touching each header would compile and link again in the
# built folder DIR, without building: ninja's dry run after the touch (the header's time is put
# back after), each edge priced at its time in DIR's .ninja_log. DIR should come from a build from
# scratch without a compiler launcher (scripts/build_costs.sh), so that the log holds real times.
set -euo pipefail
dir="${1:?built folder}"
shift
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
