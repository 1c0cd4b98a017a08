#include <csignal>
#include <string>
#include <vector>

#include "app/dispatch.h"
#include "app/roles.h"

int main(int argc, char** argv) {
  // A peer or X server that goes away must give write errors, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  return app::dispatch(args, argc > 0 ? argv[0] : "", app::builtinRoles(app::runPortable));
}
