#!/bin/sh
# The proof has teeth: deliberately broken variants of src/zantrel.cpp, each
# made from the real source by one edit, must each leave unproved the WP
# goal that states what the edit breaks, and make the Eva analysis raise an
# alarm or fail a property. Eva is deterministic and raises nothing on the
# real source; WP's goals are named so that a prover that merely ran out of
# time on some other goal can not pass for a catch.
#
#   teeth.sh LAYOUT INCLUDE WORK ZANTREL_C FILTER_C
set -eu
layout=$1 include=$2 work=$3 zantrel_c=$4 filter_c=$5
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work"

# name|the WP goal that must stay unproved|sed expression. The goals: the
# filter's precondition at its call; the allocator's preconditions at its
# second call site (2: no error reported before; 5: the byte count fits a
# size_t) and at its first (3: sizes not negative).
variants='off-by-one column check|call_KalmanFil_GarchSt_requires|s/if (x\.cols < T) {/if (x.cols < T - 1) {/
missing return after an error|call_OxLibValMatMalloc_2_requires_2|s/if (start\.rows < 2) { OxRunErrorMessage(kShortStart); return; }/if (start.rows < 2) { OxRunErrorMessage(kShortStart); }/
no clamp of T|call_OxLibValMatMalloc_requires_3|s/OxLibValMatMalloc(result, FILTER_ROWS, 0);/OxLibValMatMalloc(result, FILTER_ROWS, y.cols);/
no size bound|call_OxLibValMatMalloc_2_requires_5|/SIZE_MAX \/ RESULT_COLUMN_BYTES/d'

failures=0
n=0
echo "$variants" | {
while IFS='|' read -r name goal edit; do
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
        -wp-fct FnKalmanFil_GarchSt -wp-timeout 10 -wp-par 4 >"$dir/wp.out" 2>&1 ||
        ! grep -q "^\[wp\] \[Failed\] Goal typed_FnKalmanFil_GarchSt_${goal}\( \|\$\)" "$dir/wp/wp.log"; then
        wp=MISSED
        failures=$((failures + 1))
    fi
    if sh "$here/prove.sh" eva "$layout" "$include" "$dir/eva" "$dir/zantrel.c" "$filter_c" \
        >"$dir/eva.out" 2>&1; then
        eva=MISSED
        failures=$((failures + 1))
    fi
    echo "teeth: \"$name\": WP $wp ($goal among $(grep -c '^\[wp\] \[Failed\]' "$dir/wp/wp.log" || true) goals unproved), Eva $eva ($(grep -c '^\[eva:alarm\]' "$dir/eva/eva.log" || true) alarms)"
done
[ "$failures" -eq 0 ]
}
