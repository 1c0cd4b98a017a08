#include "clipboard/clipboard.h"

namespace clipboard {

const base::Error ErrBusy = base::Error::Sentinel("clipboard is busy");

Clipboard& Default() {
  // Never destroyed: the clipboard thread lives as long as the process.
  static Clipboard* const instance = Create().release();
  return *instance;
}

base::Result<std::string> ReadText() { return Default().ReadText(); }
base::Status WriteText(std::string_view text) { return Default().WriteText(text); }
uint32_t Sequence() { return Default().Sequence(); }

}  // namespace clipboard
