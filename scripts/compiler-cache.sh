# Sourced by the build scripts: when ccache is installed, every build goes
# through it, so a later run (a fresh clone included) recompiles only what
# changed. Sets COMPILER_CACHE_ARGS for cmake's configure step.
COMPILER_CACHE_ARGS=()
if command -v ccache >/dev/null 2>&1; then
  COMPILER_CACHE_ARGS=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Paths inside the checkout are hashed relative to it, so clones in other
  # directories share the cache.
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
  export CCACHE_NOHASHDIR=1
fi
