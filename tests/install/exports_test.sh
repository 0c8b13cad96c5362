#!/bin/sh
# The shared library exports its public interface and nothing else, weak symbols included.
#  - Every exported symbol must belong to a name that an installed header declares: a class,
#    struct, union, enum or namespace the header defines (a forward declaration does not
#    count), or a function or global it marks ORVEX_EXPORT; or to the standard library, as
#    a weak copy (a strong definition in std:: would be ours).
#  - Every name a symbol mentions must be public too: each type in its template arguments
#    and parameters is the standard library's, a built-in one, or one an installed header
#    declares. This is the rule for the weak (vague linkage) copies of templates, the
#    standard library's above all. Such a copy is shared at load time with every user that
#    makes the same instantiation, which is sound only for one that the public headers can
#    produce, i.e. one over public types: std::vector<Tablet>, the
#    std::vector<std::pair<std::string, TSDataType::TSDataType>> that Tablet's inline code
#    grows, std::vector<unsigned long>. One over an internal type (std::thread's state for a
#    NodesSupplier member, a std::vector of a wire enum) exposes that type and fails, and so
#    does an exported function with a parameter of a hidden type. A lambda, an unnamed type
#    or an anonymous namespace passes only among standard names (std::call_once's helper
#    over std::thread): one of ours lives in a body that no public header can produce.
# A wire struct, a client stub, the dispatcher or any internal helper that becomes exported
# fails the test, named; so does a symbol of the internal namespace orvex:: or of a public
# class's hidden Impl, and so does a missing public symbol.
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

# Every outermost name a symbol mentions, from its demangled form (input lines "index
# demangled"), one line "index name" each: the first component of each qualified name (its
# owner, the types of its template arguments and parameters), built-in types left out, and
# "index <local>" when it names a lambda, an unnamed type or an anonymous namespace.
cat >"$work/names.awk" <<'EOF'
BEGIN {
    n = split("void bool char signed unsigned short int long float double wchar_t char8_t " \
              "char16_t char32_t __int128 const volatile restrict __restrict decltype auto " \
              "operator noexcept nullptr true false", kw, " ")
    for (i = 1; i <= n; ++i) keyword[kw[i]] = 1
    # the demangler leaves these standard names unqualified inside template argument
    # expressions (std::conditional<std::is_arithmetic_v<T>, ...>)
    keyword["is_arithmetic_v"] = 1
}
{
    index_ = $1
    s = substr($0, length($1) + 2)
    gsub(/(typeinfo name|typeinfo|construction vtable|vtable|VTT|guard variable|TLS init function|TLS wrapper function|transaction clone|reference temporary #[0-9]+) for /, "", s)
    gsub(/((non-)?virtual|covariant return) thunk to /, "", s)
    gsub(/\[abi:[A-Za-z0-9_]+\]/, "", s)
    if (s ~ /\{lambda\(|\{unnamed type|\(anonymous namespace\)/) print index_, "<local>"
    gsub(/\{lambda\(|\{unnamed type#[0-9]+\}|\(anonymous namespace\)|\{parm#[0-9]+\}/, "", s)
    gsub(/::~/, "::", s)
    while (match(s, /[A-Za-z_][A-Za-z0-9_]*/)) {
        before = RSTART > 1 ? substr(s, RSTART - 1, 1) : ""
        scope = RSTART > 2 ? substr(s, RSTART - 2, 2) : ""
        id = substr(s, RSTART, RLENGTH)
        s = substr(s, RSTART + RLENGTH)
        # a literal's suffix (1000l), a nested component, a keyword, a name reserved to the
        # implementation (__miter_base in a decltype of the standard library's)
        if (before ~ /[0-9.]/ || scope == "::" || id in keyword || id ~ /^(__|_[A-Z])/) continue
        print index_, id
    }
}
EOF

# Whether an installed header declares `name` (see the top).
declared() {
    grep -Eqs -e "(class|struct|union|namespace|enum)([[:space:]]+(class|struct))?([[:space:]]+ORVEX_EXPORT)?[[:space:]]+$1([[:space:]]*([:{]|final)|[[:space:]]*\$)" \
        -e "ORVEX_EXPORT.*(^|[^A-Za-z0-9_])$1[[:space:]]*[(;=[]" \
        $(for dir in "$@"; do echo "$dir"/*.h; done)
}

# The symbols of <file> (lines "kind mangled") that mention a name no installed header in
# the directories after it declares, or a local entity of ours (see the top).
foreign_names() {
    symbols_file=$1
    shift
    # AddressSanitizer's marker of an exported global stands for the global
    awk '{ s = $2; sub(/^__odr_asan(_gen_|[.])/, "", s); print NR, s }' "$symbols_file" |
        c++filt >"$work/demangled"
    awk -f "$work/names.awk" "$work/demangled" >"$work/names"
    : >"$work/hidden_names"
    for name in $(awk '$2 != "std" && $2 != "__gnu_cxx" && $2 != "<local>" { print $2 }' \
                      "$work/names" | sort -u); do
        declared "$name" "$@" || echo "$name" >>"$work/hidden_names"
    done
    # a hidden name, or a local entity beside a name that is not the standard library's
    awk 'FNR == NR { hidden[$1] = 1; next }
         $2 in hidden { bad[$1] = 1 }
         $2 == "<local>" { locals[$1] = 1; next }
         $2 != "std" && $2 != "__gnu_cxx" { ours[$1] = 1 }
         END { for (i in locals) if (i in ours) bad[i] = 1
               for (i in bad) print i }' "$work/hidden_names" "$work/names" >"$work/bad"
    awk 'FNR == NR { bad[$1] = 1; next } FNR in bad { print $2 }' "$work/bad" "$symbols_file"
}

# The checker itself must refuse what this test exists for: wire classes and the
# dispatcher, a thunk and a typeinfo of them, an internal free function; the weak copies of
# standard templates over internal types, an exported function taking a hidden type, a
# lambda of ours. And it must let public instantiations through.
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
cat >"$work/must_refuse" <<'EOF'
W _ZNSt6vectorIN16TAggregationType4typeESaIS1_EE17_M_realloc_insertIJEEEvN9__gnu_cxx17__normal_iteratorIPS1_S3_EEDpOT_
V _ZTVNSt6thread11_State_implINS_8_InvokerISt5tupleIJM13NodesSupplierFvNSt6chrono8durationIlSt5ratioILl1ELl1000EEEEEPS3_S8_EEEEEE
T _Z20createSessionDataSetRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERKSt6vectorIS4_SaIS4_EESB_RKSt3mapIS4_iSt4lessIS4_ESaISt4pairIS5_iEEEllSt10shared_ptrI23IClientRPCServiceClientElSB_blbiS6_iRS7_IiSaIiEE
W _ZNSt17_Function_handlerIFvvEZN7Session5closeEvEUlvE_E9_M_invokeERKSt9_Any_data
EOF
cat >"$work/must_pass" <<'EOF'
W _ZNSt6vectorI6TabletSaIS0_EE17_M_realloc_insertIJRKS0_EEEvN9__gnu_cxx17__normal_iteratorIPS0_S2_EEDpOT_
W _ZN6Tablet10storeValueIbEEvmmNSt11conditionalIX15is_arithmetic_vIT_EES2_RKS2_E4typeE
W _ZZNSt9once_flag18_Prepare_executionC4IZSt9call_onceIMSt6threadFvvEJPS3_EEvRS_OT_DpOT0_EUlvE_EERS8_ENUlvE_4_FUNEv
EOF
awk '{ print $2 }' "$work/must_refuse" | sort >"$work/must_refuse.sorted"
let_through=$(foreign_names "$work/must_refuse" "$@" | sort | comm -13 - "$work/must_refuse.sorted")
if [ -n "$let_through" ]; then
    echo "the check would let these through: it no longer protects anything"
    printf '%s\n' "$let_through" | c++filt
    status=1
fi
refused=$(foreign_names "$work/must_pass" "$@")
if [ -n "$refused" ]; then
    echo "the check refuses instantiations over public types:"
    printf '%s\n' "$refused" | c++filt
    status=1
fi

awk -f "$work/owner.awk" "$work/exports" >"$work/owners"
: >"$work/undeclared"
for name in $(awk '$2 != "std" && $2 != "__gnu_cxx" { print $2 }' "$work/owners" | sort -u); do
    declared "$name" "$@" || awk -v n="$name" '$2 == n { print $3 }' "$work/owners" >>"$work/undeclared"
done
# The standard library's templates instantiated here are exported as weak (vague linkage)
# copies; a strong definition in std:: would be ours, and undeclared.
awk '($2 == "std" || $2 == "__gnu_cxx") && $1 !~ /^[WVu]$/ { print $3 }' "$work/owners" \
    >>"$work/undeclared"
if [ -s "$work/undeclared" ]; then
    echo "$lib exports $(wc -l <"$work/undeclared") symbols that no installed header declares;"
    echo "hide them, or declare them in a public header (src/include) and mark them ORVEX_EXPORT:"
    c++filt <"$work/undeclared" | sort | head -100
    status=1
fi

foreign_names "$work/exports" "$@" >"$work/foreign"
if [ -s "$work/foreign" ]; then
    echo "$lib exports $(wc -l <"$work/foreign") symbols over names that no installed header"
    echo "declares (a weak copy of a template over an internal type, a function with a"
    echo "parameter of a hidden type, a lambda of ours). Hide the function (ORVEX_NO_EXPORT);"
    echo "for a template, mark the internal class ORVEX_NO_EXPORT (the compiler constrains a"
    echo "template's visibility by class arguments only), instantiate it over a local type"
    echo "(a lambda in place of a member pointer), or keep it local in cmake/orvex_session.map:"
    c++filt <"$work/foreign" | sort | head -100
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
