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

# The consensus engines the node runs beside: Tendermint Core and its maintained line, CometBFT
# 0.34 (same ABCI, same RPC, same command line). scripts/setup installs both.
TENDERMINT_VERSION=v0.34.24
COMETBFT_VERSION=v0.34.33
ES_VERSION=7.17.29
# A TENDERMINT_BIN given in the environment is an engine binary of one's own, run in place of the
# installed engine that NORVASK_ENGINE names (see engine_binary). Below, TENDERMINT_BIN is where
# setup installs Tendermint; it is not passed on, so the system tests that a script starts pick
# their engine by NORVASK_ENGINE.
ENGINE_BIN_OVERRIDE="${TENDERMINT_BIN:-}"
export -n TENDERMINT_BIN 2>/dev/null || true
TENDERMINT_BIN="$NORVASK_TOOLS/bin/tendermint"
COMETBFT_BIN="$NORVASK_TOOLS/bin/cometbft"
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

# engine_binary: the engine binary to run beside the node. NORVASK_ENGINE picks the installed
# engine, "tendermint" (the default) or "cometbft"; a TENDERMINT_BIN from the environment wins.
engine_binary() {
  local engine="${NORVASK_ENGINE:-tendermint}"
  case "$engine" in
    tendermint|cometbft) ;;
    *) log "error: NORVASK_ENGINE is \"$engine\"; it takes \"tendermint\" or \"cometbft\""
       return 2 ;;
  esac
  if [ -n "$ENGINE_BIN_OVERRIDE" ]; then
    echo "$ENGINE_BIN_OVERRIDE"
  elif [ "$engine" = cometbft ]; then
    echo "$COMETBFT_BIN"
  else
    echo "$TENDERMINT_BIN"
  fi
}
