// The cloud run loop: the whole life of a linked agent. It makes sure there is a device identity
// for the configured server (linking when there is none), runs the signaling client with a fresh
// viewer hub until the server or the caller ends it, and links again when the server no longer
// knows the device.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/errors.h"
#include "base/json.h"
#include "cloud/client.h"
#include "cloud/link.h"
#include "cloud/signaling.h"
#include "identity/identity.h"

namespace cloud {

// What the run loop needs of a viewer hub (the session component's hub implements it).
class MessageHub {
 public:
  virtual ~MessageHub() = default;
  // Where the hub sends its messages: the client's Send.
  virtual void setClient(std::function<base::Status(const base::Json&)> send) = 0;
  // The client's OnMessage.
  virtual void handle(const Message& m) = 0;
  // Ends every session (called when the client's Run returns).
  virtual void disconnectAll() = 0;
  // Ends every session because the person at the computer asked (the banner's Disconnect,
  // quick support's End): the viewers are told so.
  virtual void endAtComputer() { disconnectAll(); }
  // Ends every session and the hub's own threads; called before the hub is let go.
  virtual void close() { disconnectAll(); }
};

// Returned when the server says another agent runs as this device.
extern const base::Error ErrAnotherAgent;

struct cloudOptions {
  std::string Server;  // server base URL
  std::string Web;     // website base URL (dashboard links)
  std::string Name;    // name for linking; empty: the host name
  bool Reset = false;      // forget the stored identity before starting
  bool NoBrowser = false;  // never open a browser at linking
  bool Headless = false;   // no console output of the link code, no browser, no console hints
  identity::Store Store;
  // A fresh hub for each identity the loop runs with; it holds the session limits and the
  // banner (the hub registers its Disconnect action anew).
  std::function<std::shared_ptr<MessageHub>()> NewHub;
  std::function<void(const LinkState&)> OnState;  // called only when set

  // Where the link code box goes, and its colours.
  std::FILE* Out = stdout;
  bool Color = false;
  std::function<void(const std::string&)> OpenBrowser;  // empty: the default browser
  std::string TeamKeyPath;  // the installer's team key file; empty: none
  // A PEM file of CA certificates to trust (a self-hosted service); empty: the system's.
  std::string CAFile;
  Timings timings;  // the signaling client's time limits
  linkEnv Env;      // linking's HTTP client and waits

  void state(const LinkState& s) const {
    if (OnState) OnState(s);
  }
};

// Runs until ctx ends (its error is returned), linking fails (that error), the store cannot be
// changed, or another agent takes over this device (ErrAnotherAgent).
base::Error runCloud(const base::Context& ctx, const cloudOptions& o);

// The error's text cut to its first 200 bytes; empty for no error.
std::string errText(const base::Error& err);

}  // namespace cloud
