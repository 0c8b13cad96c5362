#!/bin/sh
# The shared library exports its public interface and nothing else. Every exported symbol
# must belong to a name that an installed header declares: a class, struct, union, enum or
# namespace the header defines (a forward declaration does not count), or a function or
# global it marks ORVEX_EXPORT. The only other exports let through are the weak copies of the
# standard library's templates that any C++ library shares with its users. A wire struct, a
# client stub, the dispatcher or any internal helper that becomes exported fails the test,
# named; so does a symbol of the internal namespace orvex:: or of a public class's hidden
# Impl, and so does a missing public symbol.
#   exports_test.sh <liborvex_session.so> <installed header directory>...
set -eu
lib=$1
shift
[ $# -gt 0 ] || { echo "usage: exports_test.sh <library> <header directory>..."; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

nm -D --defined-only "$lib" | awk 'NF == 3 { sub(/@.*/, "", $3); print $2, $3 }' >"$work/exports"
[ -s "$work/exports" ] || { echo "$lib exports nothing (or nm cannot read it)"; exit 1; }

# The outermost name a symbol belongs to, read from its mangled form: the first component of
# a nested name, a free function's or global's own name, the type of a vtable, typeinfo or
# thunk; "std" for the standard library; "?" before the symbol when the form is unknown
# (which then fails as undeclared).
cat >"$work/owner.awk" <<'EOF'
function owner(sym,    s, n) {
    # AddressSanitizer's one-definition-rule marker of an exported global stands for it
    if (sub(/^__odr_asan(_gen_|[.])/, "", sym)) return owner(sym)
    if (sym !~ /^_Z/) return sym
    s = substr(sym, 3)
    if (s ~ /^Th/) sub(/^Thn?[0-9]+_/, "", s)
    else if (s ~ /^Tv/) sub(/^Tvn?[0-9]+_n?[0-9]+_/, "", s)
    else if (s ~ /^(T[VISTCWH]|GV)/) s = substr(s, 3)
    # a local entity belongs to its enclosing function; a typeinfo may be of a pointer,
    # reference or function type
    sub(/^Z/, "", s)
    while (sub(/^([PRKVrOF]|D[ox])/, "", s)) {}
    sub(/^N[KVrRO]*/, "", s)
    if (s ~ /^S[a-z]/) return "std"
    if (match(s, /^[0-9]+/)) {
        n = substr(s, 1, RLENGTH) + 0
        return substr(s, RLENGTH + 1, n)
    }
    return "?" sym
}
{ print $1, owner($2), $2 }
EOF

# Whether an installed header declares `name` (see the top).
declared() {
    grep -Eqs -e "(class|struct|union|namespace|enum)([[:space:]]+(class|struct))?([[:space:]]+ORVEX_EXPORT)?[[:space:]]+$1([[:space:]]*([:{]|final)|[[:space:]]*\$)" \
        -e "ORVEX_EXPORT.*(^|[^A-Za-z0-9_])$1[[:space:]]*[(;=[]" \
        $(for dir in "$@"; do echo "$dir"/*.h; done)
}

# The checker itself must refuse what this test exists for: wire classes and the
# dispatcher, a thunk and a typeinfo of them, an internal free function.
for sym in _ZN8TSStatus5writeEPN6apache6thrift8protocol9TProtocolE \
    _ZN11TSchemaNode4readEPN6apache6thrift8protocol9TProtocolE _ZTV26IClientRPCServiceProcessor \
    _ZThn8_N23IClientRPCServiceClient12insertTabletER8TSStatusRK17TSInsertTabletReq \
    _ZTI16TSInsertTabletReq _Z15someInternalFnv; do
    name=$(echo "T $sym" | awk -f "$work/owner.awk" | cut -d' ' -f2)
    if declared "$name" "$@"; then
        echo "the check would let $sym through (as $name): it no longer protects anything"
        status=1
    fi
done

awk -f "$work/owner.awk" "$work/exports" >"$work/owners"
: >"$work/undeclared"
for name in $(awk '$2 != "std" && $2 != "__gnu_cxx" { print $2 }' "$work/owners" | sort -u); do
    declared "$name" "$@" || awk -v n="$name" '$2 == n { print $3 }' "$work/owners" >>"$work/undeclared"
done
# The standard library's templates, instantiated here, are exported as weak (vague linkage)
# copies; a strong definition in std:: would be ours, and undeclared.
awk '($2 == "std" || $2 == "__gnu_cxx") && $1 !~ /^[WVu]$/ { print $3 }' "$work/owners" \
    >>"$work/undeclared"
if [ -s "$work/undeclared" ]; then
    echo "$lib exports $(wc -l <"$work/undeclared") symbols that no installed header declares;"
    echo "hide them, or declare them in a public header (src/include) and mark them ORVEX_EXPORT:"
    c++filt <"$work/undeclared" | sort | head -100
    status=1
fi

symbols=$(cut -d' ' -f2 "$work/exports" | c++filt)
internal=$(printf '%s\n' "$symbols" | grep -E '(^|[^A-Za-z0-9_])orvex::|::Impl::' || true)
if [ -n "$internal" ]; then
    echo "$lib exports symbols of the internal namespace orvex:: or of an Impl"
    printf '%s\n' "$internal"
    status=1
fi

# A few of each kind, so that an empty or unreadable symbol table does not pass.
for wanted in 'Tablet::Tablet(' 'SessionUtils::getValue' 'OrvexException::what' \
    'typeinfo for SchemaNotFoundException' 'BitMap::mark(' 'SessionDataSet::next(' \
    'storage::StringArrayDeviceID::' 'parseIntToDate(' 'LOG_LEVEL' 'ts_tablet_new' \
    'sortList<long>(' 'sortValuesList<OrvexDate>(' 'sortValuesList<bool>(' 'setLogSink('; do
    if ! printf '%s\n' "$symbols" | grep -qF -- "$wanted"; then
        echo "$lib does not export $wanted"
        status=1
    fi
done
exit $status
