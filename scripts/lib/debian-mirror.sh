# Sourced by the scripts that fetch Debian packages themselves.
#
# debian_mirror [OVERRIDE]: prints OVERRIDE when it is set, else the Debian mirror that apt on
# this machine uses (one-line and deb822 source files alike), else deb.debian.org.
debian_mirror() {
  if [ -n "${1:-}" ]; then echo "$1"; return; fi
  local uri
  uri=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null |
    sed -n -e 's/^[[:space:]]*URIs:[[:space:]]*//p' -e 's/^[[:space:]]*deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\{0,1\}\([^[:space:]]\+\).*/\2/p' |
    tr ' ' '\n' | grep -E '^https?://.*/debian/?$' | head -n1 || true)
  echo "${uri:-http://deb.debian.org/debian}"
}
