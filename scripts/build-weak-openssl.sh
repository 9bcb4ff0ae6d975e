#!/usr/bin/env bash
# Builds a private OpenSSL with the weak (3DES) TLS suites enabled, from
# Debian's own source package of the version the machine's libssl3 is, so the
# library can stand in for the system one (same ABI) in the peer tests.
#
# Built once per machine and cached under
#   ${NBK_CACHE_DIR:-$HOME/.cache/nimbrook}/openssl-weak-<version>
# A finished cache is reused at once; an unfinished one is built again.
# Everything goes to stderr except the last line on stdout: the prefix.
# Nothing under /etc is changed: the source index lives in a private apt state.
set -euo pipefail

log() { printf 'build-weak-openssl: %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }

# The build machine's own package: with a foreign architecture added (i386
# for Wine) an unqualified query prints every architecture's version.
version=$(dpkg-query -W -f='${Version}\n' "libssl3:$(dpkg --print-architecture)" 2>/dev/null | head -n 1) ||
    die "libssl3 is not installed"
[ -n "$version" ] || die "libssl3 is not installed"
upstream=${version#*:}
upstream=${upstream%%-*}

cache_root=${NBK_CACHE_DIR:-$HOME/.cache/nimbrook}
prefix="$cache_root/openssl-weak-$version"
marker="$prefix/.complete"

check_prefix() {
  [ -x "$prefix/bin/openssl" ] && [ -e "$prefix/lib/libssl.so.3" ] && [ -e "$prefix/lib/libcrypto.so.3" ] || return 1
  LD_LIBRARY_PATH="$prefix/lib" OPENSSL_CONF=/dev/null "$prefix/bin/openssl" ciphers -v 'DES-CBC3-SHA@SECLEVEL=0' 2>/dev/null |
    grep -q '^DES-CBC3-SHA '
}

if [ -e "$marker" ] && check_prefix; then
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache_root"
# One build at a time per cache; a second caller waits and then reuses it.
exec 9>"$cache_root/openssl-weak.lock"
flock 9
if [ -e "$marker" ] && check_prefix; then
  echo "$prefix"
  exit 0
fi

for tool in apt-get perl make cc tar; do
  command -v "$tool" >/dev/null 2>&1 || die "missing tool: $tool"
done

work="$cache_root/openssl-weak-$version.work"
rm -rf "$prefix" "$work"
mkdir -p "$work/apt/sources.list.d" "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/download"

# Source entries: the machine's own binary entries, turned into source ones.
sources_file="$work/apt/sources.list.d/nbk-source.sources"
if [ -r /etc/apt/sources.list.d/debian.sources ]; then
  sed -E 's/^Types:.*$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$sources_file"
elif [ -r /etc/apt/sources.list ]; then
  sources_file="$work/apt/sources.list.d/nbk-source.list"
  sed -nE 's/^[[:space:]]*deb[[:space:]]+/deb-src /p' /etc/apt/sources.list >"$sources_file"
else
  die "no Debian sources file to derive source entries from"
fi
[ -s "$sources_file" ] || die "no source entries could be derived"

apt_options=(
  -o "Dir::Etc::sourcelist=-"
  -o "Dir::Etc::sourceparts=$work/apt/sources.list.d"
  -o "Dir::State::Lists=$work/apt/lists"
  -o "Dir::Cache=$work/apt/cache"
  -o "Debug::NoLocking=1"
  -o "APT::Sandbox::User=root"
)

start=$(date +%s)
log "fetching the source index (private apt state in $work/apt)"
apt-get "${apt_options[@]}" -qq update >&2 || die "apt-get update of the source index failed"

# The exact version first. An archive keeps only a few versions, so when the
# machine's one is gone take the nearest of the same series (ABI-stable),
# newer ones first: a newer library serves what older headers compiled.
series=${upstream%.*}
mapfile -t available < <(apt-cache "${apt_options[@]}" showsrc openssl 2>/dev/null | sed -n 's/^Version: //p' | sort -uV)
candidates=("$version")
for v in "${available[@]}"; do
  u=${v#*:}; u=${u%%-*}
  [ "${u%.*}" = "$series" ] && [ "$v" != "$version" ] && dpkg --compare-versions "$v" gt "$version" && candidates+=("$v")
done
for ((i = ${#available[@]} - 1; i >= 0; i--)); do
  v=${available[i]}; u=${v#*:}; u=${u%%-*}
  [ "${u%.*}" = "$series" ] && dpkg --compare-versions "$v" lt "$version" && candidates+=("$v")
done

orig=""
for candidate in "${candidates[@]}"; do
  cu=${candidate#*:}; cu=${cu%%-*}
  log "fetching the openssl $candidate source package"
  rm -rf "$work/download" && mkdir -p "$work/download"
  # apt checks every file against the signed index before keeping it, so an
  # upstream tarball that arrived is sound even if a Debian part did not.
  (cd "$work/download" && apt-get "${apt_options[@]}" -qq source --download-only "openssl=$candidate" >&2) || true
  orig=$(ls "$work/download"/openssl_"$cu".orig.tar.* 2>/dev/null | grep -v '\.asc$' | head -n 1 || true)
  if [ -n "$orig" ]; then
    source_version=$candidate
    break
  fi
done
[ -n "$orig" ] || die "no openssl source package of the $series series could be fetched"
[ "$source_version" = "$version" ] || log "openssl $version is no longer in the archive: building $source_version instead"

log "building OpenSSL $source_version (log: $work/build.log)"
mkdir -p "$work/src"
tar -xf "$orig" -C "$work/src" --strip-components=1
jobs=$(nproc)
(
  set -e
  cd "$work/src"
  ./config --prefix="$prefix" --libdir=lib --openssldir="$prefix/ssl" \
    enable-weak-ssl-ciphers shared no-tests
  make -j"$jobs" build_libs
  make -j"$jobs" apps/openssl
  make install_sw
) >"$work/build.log" 2>&1 || {
  tail -n 40 "$work/build.log" >&2
  die "the OpenSSL build failed (log: $work/build.log)"
}

check_prefix || die "the built OpenSSL does not offer DES-CBC3-SHA"
echo "$source_version" >"$prefix/source-version"
touch "$marker"
rm -rf "$work"
log "done in $(( $(date +%s) - start )) s"
echo "$prefix"
