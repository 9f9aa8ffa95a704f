#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and runs with, when
# missing. Idempotent: a machine that has everything is left untouched.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build ccache pkg-config git python3
  libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libsqlite3-dev sqlite3
  libcurl4-openssl-dev libcli11-dev libfmt-dev libre2-dev libhowardhinnant-date-dev tzdata
  libssl-dev libutf8proc-dev libzip-dev libgtest-dev libgmock-dev libbenchmark-dev
  tmux xdg-utils
)
# Packages named by later features go in scripts/packages.d/*.txt, one per line.
for f in scripts/packages.d/*.txt; do
  [ -f "$f" ] || continue
  while read -r p; do [ -n "$p" ] && [ "${p#\#}" = "$p" ] && packages+=("$p"); done < "$f"
done

# A name that an installed package provides counts as present (NodeSource's
# nodejs provides npm and conflicts with Debian's npm package).
provided=" $(dpkg-query -W -f='${db:Status-Abbrev}|${Provides}\n' 2>/dev/null | sed -n 's/^ii *|//p' |
  tr ',' '\n' | sed 's/([^)]*)//g; s/ //g' | tr '\n' ' ') "
missing=()
for p in "${packages[@]}"; do
  case "$provided" in *" $p "*) continue ;; esac
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  if [ "$(id -u)" -eq 0 ]; then sudo_cmd=(); else sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Browser-side files and test tools from npm, pinned by package-lock.json.
if [ -f package.json ]; then
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules ]; then
    command -v npm >/dev/null || { echo "setup: npm is required for package.json" >&2; exit 1; }
    npm ci --no-audit --no-fund --silent
    touch node_modules
  fi
fi
