# Sourced by the browser benchmarks' run scripts: sets $agent to KV_AGENT, or builds the agent in
# $build (configured with the linux preset when new), and makes sure Playwright is installed.
# Needs $root (the repository) and $build.
agent=${KV_AGENT:-}
if [ -z "$agent" ]; then
  [ -f "$build/CMakeCache.txt" ] || cmake --preset linux -B "$build" >/dev/null
  cmake --build "$build" -j2 --target kestrelvane-agent
  agent=$build/src/app/kestrelvane-agent
fi
[ -d "$root/tests/e2e/node_modules/playwright-core" ] || npm ci --prefix "$root/tests/e2e" >/dev/null
