#!/usr/bin/env bash
# The operator's manual pages against what they describe.
#
#   man_pages_test.sh format SOURCE_DIR VERSION
#   man_pages_test.sh names SOURCE_DIR OSTRIN_HOST CTGCALL
#
# format: each page formats with groff and man without a single warning,
# and its title line carries the project's version.
# names: ostrin.toml(5) has an entry for every key the host's configuration
# reader accepts, table by table, and for every store item the host checks,
# and its example is a configuration the host reads without a warning;
# ostrin-host(8) and ctgcall(1) name every option their --help lists, and
# the pages every signal and exit status the help gives. A key, option or
# status added without its man entry fails here, named.
set -uo pipefail

mode=$1
source_dir=$2
man_dir=$source_dir/man
pages=("$man_dir/ostrin-host.8" "$man_dir/ctgcall.1" "$man_dir/ostrin.toml.5")
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The page's warnings from groff's own checks, and from man as a reader at
# a narrow and a wide terminal, where a line that cannot be adjusted shows.
check_format() {
  local page=$1 warnings width
  warnings=$(groff -ww -man -z "$page" 2>&1)
  [ -z "$warnings" ] || fail "groff -ww -man -z $page: $warnings"
  for width in 60 80; do
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=$width man --warnings=w -E UTF-8 -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man --warnings -l $page (MANWIDTH=$width): $warnings"
  done
}

# The body of the reader's member function NAME, from its head to the
# closing brace at its indent.
function_body() {
  awk -v name="$2" '
    $0 ~ "^    (void|bool|ConfigResult) " name "\\(" { inside = 1 }
    inside { print }
    inside && /^    }$/ { exit }' "$1"
}

# The keys a function of the reader compares against ("item == ..."; the
# root's tables as "name == ...").
compared_keys() {
  grep -oE '(item|name) == "[^"]+"' | sed -E 's/.*"(.*)"/\1/' | sort -u
}

# The entries of a page's subsection: the first word (the first two for the
# store's "Section item") of each line after .TP, as the reader sees it.
entries_of() {
  local page=$1 heading=$2 words=$3
  # The heading through the environment: awk -v would read its \f as an escape.
  HEADING=$heading awk -v words="$words" '
    BEGIN { heading = ENVIRON["HEADING"] }
    /^\.SS / { title = substr($0, 5); gsub(/"/, "", title); inside = (title == heading); next }
    /^\.SH / { inside = 0 }
    inside && /^\.TP/ { take = 1; next }
    inside && take {
      take = 0
      line = $0
      sub(/^\.[A-Z]+ /, "", line)
      gsub(/\\-/, "-", line); gsub(/"/, " ", line); gsub(/\\f[A-Z]/, "", line)
      split(line, word, " ")
      print (words == 2 ? word[1] " " word[2] : word[1])
    }' "$page"
}

check_table_keys() {
  local config=$1 page=$2 function=$3 heading=$4 key
  local documented
  documented=$(entries_of "$page" "$heading" 1)
  for key in $(function_body "$config" "$function" | compared_keys); do
    grep -qxF -- "$key" <<<"$documented" ||
      fail "$(basename "$page") has no entry for $heading key $key, which the host reads ($function)"
  done
}

check_config_keys() {
  local config=$source_dir/platform/ostrin/host_config.cpp
  local store=$source_dir/platform/ostrin/store_items.cpp
  local page=$man_dir/ostrin.toml.5
  [ -f "$config" ] && [ -f "$store" ] || { fail "cannot read $config or $store"; return; }

  # Every key the reader compares stands in one of the tables read here, so
  # a table read by a function of its own makes this test fail until it is
  # named below.
  local all read=0 function
  all=$(grep -cE '(item|name) == "' "$config")
  for function in ReadRoot ReadHost ReadEndpoint ReadTls; do
    read=$((read + $(function_body "$config" "$function" | grep -cE '(item|name) == "')))
  done
  [ "$all" -eq "$read" ] ||
    fail "host_config.cpp compares $all lines of keys, $read of them in ReadRoot, ReadHost, ReadEndpoint and ReadTls: a table this test does not know"

  local table
  for table in $(function_body "$config" ReadRoot | compared_keys); do
    grep -qE "^\.SS \"?\[\[?$table(\]|\.)" "$page" ||
      fail "ostrin.toml.5 has no subsection for the table [$table]"
  done
  check_table_keys "$config" "$page" ReadHost "[host]"
  check_table_keys "$config" "$page" ReadEndpoint "[[endpoint]]"
  check_table_keys "$config" "$page" ReadTls "[endpoint.tls]"

  # The store: each section's items as StoreItemWarning checks them.
  local documented item
  documented=$(entries_of "$page" '[endpoint.store.\fISection\fP]' 2 | sed 's/\\fP//g')
  [ -n "$documented" ] || fail "ostrin.toml.5 has no entries under [endpoint.store.\\fISection\\fP]"
  while read -r item; do
    grep -qxF -- "$item" <<<"$documented" ||
      fail "ostrin.toml.5 has no entry for the store item $item, which the host checks"
  done < <(awk '
    /^std::optional<std::string> StoreItemWarning/ { inside = 1 }
    inside && /^}/ { exit }
    inside && match($0, /section == "[^"]+"/) { section = substr($0, RSTART + 12, RLENGTH - 13) }
    inside {
      line = $0
      while (match(line, /item == "[^"]+"/)) {
        print section " " substr(line, RSTART + 9, RLENGTH - 10)
        line = substr(line, RSTART + RLENGTH)
      }
    }' "$store")
}

# Each option --help lists ("--name" and "-h") is in the page, as roff
# writes it ("\-\-name").
check_options() {
  local program=$1 page=$2 help option
  help=$("$program" --help) || { fail "$program --help failed"; return; }
  for option in $(grep -oE '(^|[ ,])--?[a-z][a-z-]*' <<<"$help" | tr -d ' ,' | sort -u); do
    grep -qF -- "${option//-/\\-}" "$page" || fail "$(basename "$page") does not name $option, which $program --help lists"
  done
  # The exit statuses, each a line "  N  meaning" after "Exit status:".
  local status
  for status in $(sed -n '/^Exit status:/,$p' <<<"$help" | grep -oE '^  [0-9]+  ' | tr -d ' '); do
    sed -n '/^\.SH "EXIT STATUS"/,/^\.SH /p' "$page" | grep -qx "\.B $status" ||
      fail "$(basename "$page") has no exit status $status, which $program --help gives"
  done
}

# The host's signals, from its --help, in both pages that list them.
check_signals() {
  local program=$1 signal page
  for signal in $("$program" --help | sed -n '/^Signals:/,/^$/p' | grep -oE 'SIG[A-Z0-9]+' | sort -u); do
    for page in "$man_dir/ostrin-host.8" "$man_dir/ostrin.toml.5"; do
      sed -n '/^\.SH SIGNALS/,/^\.SH /p' "$page" | grep -qw "$signal" ||
        fail "$(basename "$page") does not list $signal, which ostrin-host --help gives"
    done
  done
}

# The page's example is a configuration the host reads, without a warning.
check_example() {
  local program=$1 example status
  example=$(mktemp --suffix=.toml)
  sed -n '/^\.SH EXAMPLES/,/^\.EE/p' "$man_dir/ostrin.toml.5" | sed '1,/^\.EX/d; /^\.EE/d; s/\\-/-/g' >"$example"
  local checked
  checked=$("$program" --check-config "$example" 2>&1)
  status=$?
  [ "$status" -eq 0 ] && ! grep -q 'warning' <<<"$checked" ||
    fail "ostrin.toml.5's example does not check (exit status $status): $checked"
  rm -f "$example"
}

case "$mode" in
  format)
    version=$3
    for page in "${pages[@]}"; do
      [ -f "$page" ] || { fail "$page is missing"; continue; }
      check_format "$page"
      grep -qE "^\.TH .*\"ISC connector $version\"" "$page" ||
        fail "$(basename "$page")'s title line does not carry the version $version"
    done
    ;;
  names)
    check_config_keys
    check_options "$3" "$man_dir/ostrin-host.8"
    check_options "$4" "$man_dir/ctgcall.1"
    check_signals "$3"
    check_example "$3"
    ;;
  *) echo "usage: $0 format SOURCE_DIR VERSION | names SOURCE_DIR OSTRIN_HOST CTGCALL" >&2; exit 2 ;;
esac

[ "$failures" -eq 0 ] || { echo "$failures faults in the manual pages" >&2; exit 1; }
echo "the manual pages hold"
