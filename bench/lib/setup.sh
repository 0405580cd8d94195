# Set-up shared by the benchmark commands (sourced by bench/run and bench/soak/run).

# bench_install NAME PACKAGE...: installs the Debian packages that are missing, and Node.js when
# the node or npm command is missing (apt, through sudo when not root). NAME starts the message.
bench_install() {
  local name=$1
  shift
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  # Node.js may come from elsewhere than Debian (with npm inside): ask for the commands instead.
  command -v node >/dev/null 2>&1 || missing+=(nodejs)
  command -v npm >/dev/null 2>&1 || missing+=(npm)
  if ((${#missing[@]})); then
    echo "$name: installing ${missing[*]}" >&2
    local sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -qq
    # Debian starts its own nginx service on port 80 after installing; the benchmark does not use
    # it (it runs its own instances on free ports) and leaves it as it is.
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      "${missing[@]}"
  fi
}

# bench_build_engine ROOT BUILD: configures BUILD once (Release, without the tests) and builds the
# engine executable, BUILD/respondo.
bench_build_engine() {
  local root=$1 build=$2
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRESPONDO_TESTS=OFF >/dev/null
  fi
  cmake --build "$build" --target respondo >&2
}
