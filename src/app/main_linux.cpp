#include <csignal>
#include <string>
#include <vector>

#include "app/dispatch.h"
#include "app/roles.h"
#include "quicksupport/run.h"
#include "x11/connection.h"

int main(int argc, char** argv) {
  // A peer or X server that goes away must give write errors, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Errors on any X connection, ours or a library's, are routed or ignored, never fatal.
  x11::InstallHandlers();
  std::vector<std::string> args(argv + 1, argv + argc);
  return app::dispatch(args, argc > 0 ? argv[0] : "", app::builtinRoles(app::runPortable, quicksupport::runSupport));
}
