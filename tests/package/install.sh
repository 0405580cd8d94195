#!/usr/bin/env bash
# The Debian package on a fresh machine. Builds it with scripts/package from BUILD_DIR, checks it
# with lintian (no error allowed; its warnings are printed), installs it with apt into a fresh
# minimal Debian 12 root (apt must pull run-time packages only), runs there what it installs,
# then purges it and looks for any of its files left behind.
#   tests/package/install.sh BUILD_DIR
# Exits 77 (skipped) when not root, or when no root can be made (no debootstrap, no registry).
# The minimal root is kept as a tarball in /var/tmp, shared with the fresh-machine check, and
# the downloaded packages in /var/tmp/respondo-package-archives; nothing else outside the
# temporary directory changes, and every mount is undone.
set -uo pipefail

SKIP=77
project=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:?usage: install.sh BUILD_DIR}" && pwd)
started=$(date +%s)

skip() {
  echo "SKIP: $*"
  exit $SKIP
}
[ "$(id -u)" -eq 0 ] || skip "needs root (debootstrap and chroot)"
PATH=$PATH:/usr/sbin:/sbin
command -v debootstrap >/dev/null || skip "debootstrap is not installed (scripts/setup installs it)"
command -v lintian >/dev/null || skip "lintian is not installed (scripts/setup installs it)"

work=$(mktemp -d /var/tmp/respondo-package-test.XXXXXX)
root=$work/root
mkdir "$root"
mounted=()
cleanup() {
  # A server still running inside the root would keep its mounts busy.
  for proc in /proc/[0-9]*; do
    [ "$(readlink "$proc/root" 2>/dev/null)" = "$root" ] && kill -KILL "${proc#/proc/}" 2>/dev/null
  done
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}"
  done
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  exit 1
}
step() { echo "== $* ($(($(date +%s) - started)) s)"; }

step "building the package with scripts/package"
(cd "$work" && "$project/scripts/package" "$build") >"$work/package.log" 2>&1 ||
  { cat "$work/package.log"; fail "scripts/package failed"; }
debs=("$work"/respondo_*_amd64.deb)
{ [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ]; } || fail "no single respondo_*_amd64.deb: ${debs[*]}"
deb=${debs[0]}
echo "$(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"

step "lintian"
lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1
lintian_status=$?
grep -v '^running with root privileges' "$work/lintian.log"
echo "lintian: $(grep -c '^E:' "$work/lintian.log") errors, $(grep -c '^W:' "$work/lintian.log") warnings"
[ $lintian_status -eq 0 ] || fail "lintian reports errors"

step "a fresh Debian 12 root"
cache=${FRESH_CACHE:-/var/tmp/fresh-debian12-minbase.tar}
if [ ! -s "$cache" ]; then
  mirror=$(awk '/^URIs:/{print $2; exit}' /etc/apt/sources.list.d/*.sources 2>/dev/null)
  [ -n "$mirror" ] || mirror=$(awk '/^deb /{print $2; exit}' /etc/apt/sources.list 2>/dev/null)
  [ -n "$mirror" ] || skip "no Debian mirror in this machine's apt sources"
  debootstrap --variant=minbase bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -5 "$work/debootstrap.log"; skip "debootstrap could not make a root"; }
  # Written aside and renamed, so that a run beside this one never reads half a tarball.
  tar -C "$root" -cf "$cache.$$" . && mv -f "$cache.$$" "$cache"
else
  tar -C "$root" -xf "$cache" || fail "cannot unpack $cache"
fi

# This machine's package sources and certificate authorities, so that apt inside reaches the
# same registry.
cp /etc/resolv.conf /etc/hosts "$root/etc/" 2>/dev/null
if ls /etc/apt/sources.list.d/*.sources >/dev/null 2>&1; then
  rm -f "$root/etc/apt/sources.list"
  cp /etc/apt/sources.list.d/*.sources "$root/etc/apt/sources.list.d/"
fi
cp /etc/apt/apt.conf.d/99* "$root/etc/apt/apt.conf.d/" 2>/dev/null
passenv=()
for v in SSL_CERT_FILE SSL_CERT_DIR CURL_CA_BUNDLE; do
  f=${!v:-}
  [ -n "$f" ] || continue
  [ -e "$f" ] && mkdir -p "$root$(dirname "$f")" && cp -rL "$f" "$root$(dirname "$f")/" 2>/dev/null
  passenv+=("$v=$f")
done
[ -d /usr/local/share/ca-certificates ] && mkdir -p "$root/usr/local/share/ca-certificates" &&
  cp -r /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/"

archives=/var/tmp/respondo-package-archives
mkdir -p "$archives/partial"
for m in proc dev dev/pts var/cache/apt/archives; do
  mkdir -p "$root/$m"
  case $m in
    proc) mount -t proc proc "$root/proc" ;;
    var/cache/apt/archives) mount --bind "$archives" "$root/$m" ;;
    *) mount --bind "/$m" "$root/$m" ;;
  esac || fail "cannot mount $root/$m"
  mounted+=("$root/$m")
done

inside() {
  chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 TERM=dumb DEBIAN_FRONTEND=noninteractive "${passenv[@]}" bash -c "$1"
}
# inside_ok "what" command: runs it inside, shows its output only when it fails.
inside_ok() {
  inside "$2" >"$work/step.log" 2>&1 || { tail -30 "$work/step.log"; fail "$1"; }
}

step "apt-get update; man-db for man -w"
inside_ok "apt-get update failed" 'apt-get -q update'
inside_ok "installing man-db failed" 'apt-get install -y -q --no-install-recommends man-db'
inside "dpkg-query -W -f='\${Package}\n' | sort" >"$work/before"

step "apt install ./$(basename "$deb")"
cp "$deb" "$root/tmp/"
inside_ok "apt install of the package failed" "cd /tmp && apt-get install -y -q ./$(basename "$deb")"
inside "dpkg-query -W -f='\${Package}\n' | sort" >"$work/after"
pulled=$(comm -13 "$work/before" "$work/after" | grep -vx respondo)
echo "pulled $(echo "$pulled" | wc -w) packages: $(echo "$pulled" | tr '\n' ' ')"
build_only=$(echo "$pulled" | grep -E -- '-dev$|^(gcc|g\+\+|cpp|clang|llvm|binutils|make|cmake|build-essential)(-|$)')
[ -z "$build_only" ] || fail "the package pulled build packages: $build_only"
inside 'dpkg -L respondo' >"$work/files" || fail "dpkg -L respondo failed"

step "respondo --version, man -w, completion"
want=$("$build/respondo" --version)
got=$(inside 'respondo --version' 2>&1)
[ "$got" = "$want" ] || fail "respondo --version printed '$got', not '$want'"
echo "$got"
got=$(inside 'respondesk --version' 2>&1)
[ "$got" = "${want/#respondo/respondesk}" ] || fail "respondesk --version printed '$got'"
got=$(inside 'man -w respondo' 2>&1)
[ "$got" = /usr/share/man/man1/respondo.1.gz ] || fail "man -w respondo printed '$got'"
# respondesk's page is a link to respondo's.
got=$(inside 'man -w respondesk' 2>&1)
[ "$got" = /usr/share/man/man1/respondo.1.gz ] || fail "man -w respondesk printed '$got'"
inside 'MANWIDTH=80 man respondo 2>&1 | grep -q -- "--config FILE"' || fail "man respondo does not show --config"
inside 'source /usr/share/bash-completion/completions/respondesk && complete -p respondesk' |
  grep -q '_respondo' || fail "no completion for respondesk"

step "respondesk --help"
inside 'respondesk --help' >"$work/help" 2>&1 || { cat "$work/help"; fail "respondesk --help failed"; }
head -1 "$work/help"
grep -q '^Usage: respondesk ' "$work/help" || fail "respondesk --help does not print the usage"

step "respondo -p PORT answers curl"
answered=""
for _ in 1 2 3; do
  port=$((20000 + RANDOM % 30000))
  ss -Htln "sport = :$port" 2>/dev/null | grep -q . && continue
  inside "mkdir -p /tmp/serve && cd /tmp/serve && exec respondo -p $port" >"$work/serve.log" 2>&1 &
  server=$!
  for _ in $(seq 1 100); do
    if curl -sS -m 2 -o "$work/answer" -w '%{http_code}' "http://127.0.0.1:$port/" >"$work/status" 2>/dev/null; then
      answered=1
      break
    fi
    kill -0 $server 2>/dev/null || break
    sleep 0.1
  done
  kill -TERM $server 2>/dev/null
  wait $server
  [ -n "$answered" ] && break
  grep -q 'already in use' "$work/serve.log" || { cat "$work/serve.log"; fail "respondo did not answer on $port"; }
done
[ -n "$answered" ] || fail "no free port found"
[ "$(cat "$work/status")" = 200 ] || fail "status $(cat "$work/status")"
grep -q 'Hello, world from Respondo' "$work/answer" || fail "unexpected answer: $(cat "$work/answer")"
echo "answered 200 on 127.0.0.1:$port: $(head -c 60 "$work/answer")"

step "apt purge"
inside_ok "apt purge failed" 'apt-get purge -y -q respondo'
left=()
while read -r file; do
  [ -e "$root$file" ] || [ -L "$root$file" ] || continue
  # Directories that other packages own too (/usr/bin, /usr/share/man/man1) stay.
  inside "dpkg -S '$file'" >/dev/null 2>&1 || left+=("$file")
done <"$work/files"
[ ${#left[@]} -eq 0 ] || fail "left behind after apt purge: ${left[*]}"
echo "$(wc -l <"$work/files") paths listed by dpkg -L; none left after apt purge"

step "done"
