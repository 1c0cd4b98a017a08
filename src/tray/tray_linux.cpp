// Linux has no tray icon: the portable run shows its state in its console.
#include "tray/tray.h"

namespace tray {

base::Status Run(Options, const std::function<void(std::shared_ptr<Tray>)>&) {
  return base::Fail("the tray icon needs Windows");
}

}  // namespace tray
