# Sourced by the scripts that need Debian packages, so that all of them install
# the same way.
#
#   need_packages PKG...    installs the packages when run as root; otherwise
#                           names them and fails (under set -e the caller stops)
#   offer_packages PKG...   installs them when run as root; otherwise names them
#                           and goes on without them
# Either does nothing when given no package.

qorrpc_install_packages() {
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

need_packages() {
  [ $# -gt 0 ] || return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: $* (run as root to install them)" >&2
    return 1
  fi
  qorrpc_install_packages "$@"
}

offer_packages() {
  [ $# -gt 0 ] || return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "packages left out: $* (run as root to install them)" >&2
    return 0
  fi
  qorrpc_install_packages "$@"
}
