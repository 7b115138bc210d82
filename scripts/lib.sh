# Shared helpers for the scripts in this folder. Source it; it defines no side effects.

NORVASK_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Tools live outside the repository. Elasticsearch must run as an unprivileged user, so when we
# are root the default folder is one that such a user can reach (root's home is private).
if [ -z "${NORVASK_TOOLS:-}" ]; then
  if [ "$(id -u)" = 0 ]; then
    NORVASK_TOOLS=/opt/norvask-tools
  else
    NORVASK_TOOLS="$HOME/.cache/norvask-tools"
  fi
fi
export NORVASK_TOOLS

TENDERMINT_VERSION=v0.34.24
ES_VERSION=7.17.29
export TENDERMINT_BIN="$NORVASK_TOOLS/bin/tendermint"
export ABCI_CLI_BIN="$NORVASK_TOOLS/bin/abci-cli"
export ES_HOME="$NORVASK_TOOLS/elasticsearch-$ES_VERSION"
# The user Elasticsearch runs as when we are root (it refuses to run as root).
export NORVASK_ES_USER="${NORVASK_ES_USER:-norvask-es}"

log() { printf '[%s] %s\n' "$(basename "$0")" "$*" >&2; }
die() { log "error: $*"; exit 1; }

# A JDK 17 for Elasticsearch 7 (it cannot run on 24 or later).
find_jdk17() {
  local cand
  for cand in /usr/lib/jvm/java-17-openjdk-* /usr/lib/jvm/*17*; do
    if [ -x "$cand/bin/java" ] && "$cand/bin/java" -version 2>&1 | grep -q 'version "17'; then
      echo "$cand"; return 0
    fi
  done
  if command -v java >/dev/null; then
    cand="$(dirname "$(dirname "$(readlink -f "$(command -v java)")")")"
    if "$cand/bin/java" -version 2>&1 | grep -q 'version "17'; then echo "$cand"; return 0; fi
  fi
  return 1
}
