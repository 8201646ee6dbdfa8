#!/bin/sh
# The proof has teeth: deliberately broken variants of src/zantrel.cpp, each
# made from the real source by one edit, must each leave a WP goal unproved
# and make the Eva analysis raise an alarm or fail a property.
#
#   teeth.sh LAYOUT INCLUDE WORK ZANTREL_C FILTER_C
set -eu
layout=$1 include=$2 work=$3 zantrel_c=$4 filter_c=$5
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work"

# name|sed expression
variants='off-by-one column check|s/if (x\.cols < T) {/if (x.cols < T - 1) {/
missing return after an error|s/if (start\.rows < 2) { OxRunErrorMessage(kShortStart); return; }/if (start.rows < 2) { OxRunErrorMessage(kShortStart); }/
no clamp of T|s/OxLibValMatMalloc(result, FILTER_ROWS, 0);/OxLibValMatMalloc(result, FILTER_ROWS, y.cols);/
no size bound|/SIZE_MAX \/ RESULT_COLUMN_BYTES/d'

failures=0
n=0
echo "$variants" | {
while IFS='|' read -r name edit; do
    n=$((n + 1))
    dir=$work/variant$n
    mkdir -p "$dir"
    sed "$edit" "$zantrel_c" >"$dir/zantrel.c"
    if cmp -s "$zantrel_c" "$dir/zantrel.c"; then
        echo "teeth: \"$name\": the edit no longer applies to the source" >&2
        failures=$((failures + 1))
        continue
    fi
    wp=caught eva=caught
    if sh "$here/prove.sh" wp "$layout" "$include" "$dir/wp" "$dir/zantrel.c" "$filter_c" \
        -wp-fct FnKalmanFil_GarchSt -wp-timeout 10 >"$dir/wp.out" 2>&1; then
        wp=MISSED
        failures=$((failures + 1))
    fi
    if sh "$here/prove.sh" eva "$layout" "$include" "$dir/eva" "$dir/zantrel.c" "$filter_c" \
        >"$dir/eva.out" 2>&1; then
        eva=MISSED
        failures=$((failures + 1))
    fi
    echo "teeth: \"$name\": WP $wp ($(grep -c '^\[wp\] \[Failed\]' "$dir/wp/wp.log" || true) goals unproved), Eva $eva ($(grep -c '^\[eva:alarm\]' "$dir/eva/eva.log" || true) alarms)"
done
[ "$failures" -eq 0 ]
}
