#!/bin/sh
# Whether the filter choice's loops in the linked program are vectorised, as
# they are at -O3 and not at -O2, link-time optimisation or not; on amd64, its
# AVX2 build beside them too.
#   tests/vectorised_filter.sh PROGRAM
set -eu
program=$1
# The instructions of the function whose mangled name matches $1.
body() {
    objdump -d --no-show-raw-insn "$program" | awk -v name="$1" '
        $2 ~ "^<" name ">:$" { inside = 1; next }
        inside && /^$/ { inside = 0 }
        inside'
}
packed=$(body '_Z24add_filter_sums_baselinePKhS0_mmmPm' | grep -cE '[[:space:]]v?p(add|sub|abs|max|min)[bwdq][[:space:]]' || true)
echo "packed integer arithmetic in the baseline: $packed instructions"
# At -O2 the loop is scalar: a handful at most.
[ "$packed" -ge 32 ] || { echo "the baseline is not vectorised" >&2; exit 1; }
case "$(uname -m)" in
x86_64)
    wide=$(body '_ZL20sums_for_the_machinePKhS0_mmmPm[.]avx2([.][0-9]+)?' | grep -c 'ymm' || true)
    echo "AVX2 registers in the AVX2 build: $wide instructions"
    [ "$wide" -ge 32 ] || { echo "no AVX2 build beside the baseline" >&2; exit 1; }
    ;;
esac
