#!/usr/bin/env bash
# The host's apt source entries for one Debian release, as deb822 stanzas on
# standard output (what mmdebstrap reads from "-"): from the deb822 files in
# sources.list.d and from the one-line lists (sources.list, *.list), which a
# root made by mmdebstrap or a Debian 12 from the installer image has instead.
# Entries of other releases and other vendors (their suites are named
# otherwise) are left out, as are deb-src and disabled ones.
#   ci/apt_sources.sh SUITE [APT_DIR]     APT_DIR defaults to /etc/apt
# Sourced, it defines apt_sources SUITE [APT_DIR] alone.

apt_sources() { # apt_sources SUITE [APT_DIR]
  local suite=$1 dir=${2:-/etc/apt} f
  local lists=() stanzas=()
  [ -f "$dir/sources.list" ] && lists+=("$dir/sources.list")
  for f in "$dir"/sources.list.d/*.list; do [ -f "$f" ] && lists+=("$f"); done
  for f in "$dir"/sources.list.d/*.sources; do [ -f "$f" ] && stanzas+=("$f"); done
  # A suite of the release: SUITE itself or SUITE-updates, SUITE-security, ...
  local want="^${suite}(-[a-z]+|/updates)?\$"
  if [ ${#stanzas[@]} -gt 0 ]; then
    awk -v want="$want" '
      function flush() {
        if (text != "" && types && suites && enabled) { printf "%s%s", sep, text; sep = "\n" }
        text = ""; types = suites = 0; enabled = 1
      }
      BEGIN { enabled = 1 }
      FNR == 1 { flush() }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      {
        text = text $0 "\n"
        if (match($0, /^[A-Za-z-]+:/)) {
          key = tolower(substr($0, 1, RLENGTH - 1)); rest = substr($0, RLENGTH + 1)
          n = split(rest, v, /[ \t]+/)
          for (i = 1; i <= n; i++) {
            if (key == "types" && v[i] == "deb") types = 1
            if (key == "suites" && v[i] ~ want) suites = 1
            if (key == "enabled" && tolower(v[i]) == "no") enabled = 0
          }
        }
      }
      END { flush() }' "${stanzas[@]}"
  fi
  if [ ${#lists[@]} -gt 0 ]; then
    # deb [opt=value ...] URI SUITE COMPONENT...
    awk -v want="$want" -v first="$([ ${#stanzas[@]} -gt 0 ] && echo 0 || echo 1)" '
      BEGIN {
        name["arch"] = "Architectures"; name["lang"] = "Languages"; name["target"] = "Targets"
        name["signed-by"] = "Signed-By"; name["trusted"] = "Trusted"
      }
      { sub(/#.*/, "") }
      $1 != "deb" { next }
      {
        line = $0; sub(/^[ \t]*deb[ \t]+/, "", line); opts = ""
        if (substr(line, 1, 1) == "[") {
          end = index(line, "]"); if (end == 0) next
          opts = substr(line, 2, end - 2); line = substr(line, end + 1)
        }
        n = split(line, w, /[ \t]+/); k = 0
        for (i = 1; i <= n; i++) if (w[i] != "") f[++k] = w[i]
        if (k < 3 || f[2] !~ want) next
        if (!first) print ""
        first = 0
        print "Types: deb"; print "URIs: " f[1]; print "Suites: " f[2]
        comps = f[3]; for (i = 4; i <= k; i++) comps = comps " " f[i]
        print "Components: " comps
        m = split(opts, o, /[ \t]+/)
        for (i = 1; i <= m; i++) {
          eq = index(o[i], "="); if (eq == 0) continue
          key = substr(o[i], 1, eq - 1); value = substr(o[i], eq + 1)
          if (key in name) { key = name[key]; gsub(/,/, " ", value) }
          print key ": " value
        }
      }' "${lists[@]}"
  fi
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  apt_sources "${1:?usage: apt_sources.sh SUITE [APT_DIR]}" "${2:-/etc/apt}"
fi
