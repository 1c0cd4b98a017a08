/*
 * Recognises the ordinary desktop by its name, ignoring ASCII case.
 */
#include "desktop/desktop.h"

#include "base/text.h"

namespace desktop {

bool IsDefault(std::string_view name) { return base::EqualFoldASCII(name, "default"); }

}  // namespace desktop
