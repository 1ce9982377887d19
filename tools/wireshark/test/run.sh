#!/usr/bin/env bash
# Tests the Wireshark dissector (tools/wireshark/qorrpc.lua) with tshark on
# captures that text2pcap makes from recorded bytes on 127.0.0.1; no interface is
# ever captured. Installs Debian's tshark (and python3) when missing, as root.
# Arguments go to check_dissector.py (case names, --keep DIR, --verbose,
# --tools DIR). Without --tools, a built build/default/tools (qorrpc-host and
# qorrpc-call) is used for the cases of real traffic through a recording relay.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

need=()
command -v tshark >/dev/null && command -v text2pcap >/dev/null && command -v editcap >/dev/null ||
  need+=(tshark)
command -v python3 >/dev/null || need+=(python3)
. "$here/../../../scripts/packages.sh"
if [ ${#need[@]} -gt 0 ] && [ "$(id -u)" -eq 0 ]; then
  # Capturing stays root's business: no setuid dumpcap, no question asked.
  echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
fi
need_packages "${need[@]}"

root=$(cd "$here/../../.." && pwd)
tools=()
case " $* " in
  *" --tools "*) ;;
  *)
    if [ -x "$root/build/default/tools/qorrpc-host" ] && [ -x "$root/build/default/tools/qorrpc-call" ]; then
      tools=(--tools "$root/build/default/tools")
    else
      echo "no build/default/tools: the cases of real traffic are left out"
    fi
    ;;
esac
exec python3 "$here/check_dissector.py" "${tools[@]}" "$@"
