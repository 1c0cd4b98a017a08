#!/usr/bin/env bash
# Installs everything, builds, and starts the agent.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install.sh
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$(nproc)" --target kestrelvane-agent
exec build/linux/src/app/kestrelvane-agent version
