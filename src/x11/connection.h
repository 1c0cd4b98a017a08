// X connections of this process, with X errors routed to the connection that caused them
// (Linux only).
//
// Xlib's error handlers are process-wide, and the default ones end the process: a protocol error
// (a request on a window that just vanished) prints a message and exits, and so does a broken
// connection (the X server went away). Every X connection of the agent is opened here instead.
// The first Open installs this module's two handlers, once for the process:
//  * a protocol error is recorded on the connection that received it (the first code until
//    TakeError reads it) and handed to that connection's error callback; an error on a connection
//    not opened here is logged (the first one per process) and ignored; nothing ever exits;
//  * a broken connection is marked lost, and its owner ends its own work when it sees Lost(); the
//    other connections go on. After Lost(), make no request that waits for a reply (Xlib may
//    never return from it when the break was seen on another thread); requests without a reply
//    are dropped, and closing is safe.
// A connection opened with XOpenDisplay directly keeps Xlib's per-connection exit on a broken
// connection (only its opener can replace that), which is why the agent opens none that way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// Xlib's Display, without Xlib's macros in every file that includes this one.
struct _XDisplay;

namespace x11 {

// A protocol error as the server reported it.
struct ErrorReport {
  int code = 0;                 // BadWindow, BadMatch, ... (an extension's error base plus its number)
  int request = 0;              // major opcode of the failed request
  int minor = 0;                // minor opcode (extension requests)
  unsigned long resource = 0;   // the resource id the request named
  unsigned long serial = 0;     // serial number of the failed request
};

class Connection {
 public:
  // Runs on the thread whose Xlib call received the error, while Xlib holds no lock on the
  // connection; it must not make requests on this connection (Xlib is in the middle of a call).
  using ErrorCallback = std::function<void(const ErrorReport&)>;

  // Opens the X display ("" means the DISPLAY environment variable) and routes its errors here;
  // nullptr when it cannot be opened (callers say so in their own words).
  static std::unique_ptr<Connection> Open(const std::string& display, ErrorCallback onError = nullptr);

  // Closes the connection (XCloseDisplay; its last errors are still routed here).
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The Xlib connection, for Xlib calls of the owner's thread(s).
  _XDisplay* Get() const { return dpy_; }

  // The code of the first protocol error since the last call, 0 when none. Makes a round trip
  // first (unless the connection is lost), so the errors of every request made so far have
  // arrived.
  int TakeError();
  // How many protocol errors this connection received in all.
  uint64_t ErrorCount() const;
  // True once the connection to the server broke.
  bool Lost() const;

  struct State;

 private:
  Connection(_XDisplay* dpy, std::shared_ptr<State> state) : dpy_(dpy), state_(std::move(state)) {}

  _XDisplay* dpy_;
  std::shared_ptr<State> state_;
};

// Installs the process's X error handlers if that has not happened yet (Open does it). An entry
// point may call it before anything else touches X, so that errors on connections made outside
// this module are ignored as well.
void InstallHandlers();

}  // namespace x11
