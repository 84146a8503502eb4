# Installs the Debian packages given as arguments when any is missing.
# Sourced by the build scripts.
yelvo_ensure_packages() {
  local missing=()
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -eq 0 ]; then
    return 0
  fi
  echo "Installing missing packages: ${missing[*]}"
  local SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get install -y "${missing[@]}" || { $SUDO apt-get update && $SUDO apt-get install -y "${missing[@]}"; }
}

YELVO_BUILD_PACKAGES=(build-essential cmake pkg-config libace-dev liblzo2-dev zlib1g-dev
                      libsqlite3-dev libgtest-dev libbenchmark-dev libpq-dev postgresql openssl util-linux)
