// Clipboard text of the computer, and a counter that changes whenever the clipboard does.
//
// Every backend keeps the same contract:
//  * ReadText returns the clipboard's text as UTF-8. A clipboard that is empty or holds no text
//    (an image, files) reads as the empty text with no error. The text ends at its first 0
//    character and holds at most kMaxUnits UTF-16 units; unpaired surrogates and invalid bytes
//    become U+FFFD.
//  * WriteText puts the text on the clipboard (the empty text included) and replaces whatever was
//    there.
//  * Both fail with ErrBusy ("clipboard is busy") when another program holds the clipboard and does
//    not let go within about 200 ms.
//  * Sequence returns a number that changes on every change of the clipboard, the caller's own
//    writes included: once WriteText has returned, Sequence already gives the number that follows
//    that write, so a caller can store it and recognise its own text when it sees that number.
//
// Threads: one Clipboard may be used from any number of threads at once. All clipboard work runs
// on one thread of the Clipboard's own (started at the first call), one call at a time; ReadText
// and WriteText block their caller until their work is done: normally well under a millisecond,
// at most about 200 ms (a busy clipboard; with X11 also a stalled owner, per transfer step) plus
// the time of calls queued before it. Sequence never waits for the clipboard thread (it only waits
// once, at the very first call of a Clipboard, for the thread to start).
//
// Windows: the clipboard thread owns a message-only window that is given as the clipboard owner;
// Sequence is GetClipboardSequenceNumber. X11: the CLIPBOARD selection, served by the clipboard
// thread over its own X connection for as long as this Clipboard owns the selection; Sequence
// counts the selection-owner changes the X server reports (XFixes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace clipboard {

// The most UTF-16 units ReadText returns (longer clipboard texts are cut).
inline constexpr size_t kMaxUnits = 1048576;

// "clipboard is busy": another program holds the clipboard (Windows) or the selection owner does
// not answer (X11).
extern const base::Error ErrBusy;

struct Options {
  // X11 only: the display to use (":N"); empty means the DISPLAY environment variable.
  std::string display;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;

  virtual base::Result<std::string> ReadText() = 0;
  virtual base::Status WriteText(std::string_view text) = 0;
  virtual uint32_t Sequence() = 0;
};

// A clipboard of its own, with its own thread (each backend file provides it). Nothing is started
// before the first call. Destroying it stops its thread; with X11 it also gives up the selection.
std::unique_ptr<Clipboard> Create(const Options& opts = {});

// The process's clipboard, made at its first use and kept to the end of the process.
Clipboard& Default();

// The same operations on Default().
base::Result<std::string> ReadText();
base::Status WriteText(std::string_view text);
uint32_t Sequence();

}  // namespace clipboard
