// The portal's ScreenCast interface over a private D-Bus connection of the session bus. Each
// request's answer comes as a Response signal on a request object whose path the caller can
// predict (our unique name and a token of ours), so the signal is subscribed before the call.
// Everything runs on the calling thread with its own main context; closing the connection ends
// the portal session.
#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/env.h"
#include "base/log.h"
#include "capture/portal.h"

namespace capture::portal {

// request returns this when a Response carries code 1, so Shared can tell a refusal from a
// technical failure with base::Is.
const base::Error ErrRefused = base::Error::Sentinel("the person at the computer did not allow sharing the screen");

namespace {

constexpr const char* kBus = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kCast = "org.freedesktop.portal.ScreenCast";
constexpr uint32_t kMonitor = 1;
// A bit of the AvailableCursorModes mask and also the value sent as cursor_mode.
constexpr uint32_t kCursorEmbedded = 2;
// The person may take a while to answer the portal's question.
constexpr int kStartSeconds = 120;
// For steps that need no answer from the person; it also bounds the property reads and
// OpenPipeWireRemote.
constexpr int kRequestSeconds = 20;

// Takes the error over and frees it, so the caller must not touch it afterwards. Null is accepted.
std::string gerr(GError* e) {
  std::string m = e ? e->message : "unknown error";
  if (e) g_error_free(e);
  return m;
}

// A token for a request or session handle: letters, digits and underscores only.
std::string nextToken() {
  // The counter keeps tokens apart within the process, also between threads, and the pid between
  // processes: pid 812 gets "kestrelvane812_1", then "kestrelvane812_2".
  static std::atomic<uint64_t> n{0};
  return "kestrelvane" + std::to_string(::getpid()) + "_" + std::to_string(++n);
}

// A missing or unfit file gives an empty optional, not an error, so run simply goes on without a
// restore token.
base::Result<std::optional<std::string>> readToken(const std::string& path) {
  std::ifstream f(path);
  if (!f) return std::optional<std::string>();
  std::string t;
  std::getline(f, t);
  // A token is an opaque short text from the portal; anything else is not used.
  if (t.empty() || t.size() > 256) return std::optional<std::string>();
  // Without the cast, a byte such as 0xC3 would be negative where char is signed and be taken for
  // a control character.
  for (char c : t)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::optional<std::string>();
  return std::optional<std::string>(t);
}

// Writes the token readable by this user only, through a temporary file and a rename.
base::Status writeToken(const std::string& path, const std::string& token) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The error code is not looked at: if the directory is missing, the open below fails and reports
  // it.
  fs::create_directories(fs::path(path).parent_path(), ec);
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail("open " + tmp + ": " + std::strerror(errno));
  const std::string text = token + "\n";
  // A short write counts as a failure, so a cut-off token does not replace the file in place.
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  // The temporary lies in the same directory, so the rename swaps the file in one step and a
  // reader finds either the old token or the new one.
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return base::Fail("write " + path + ": " + std::strerror(errno));
  }
  return {};
}

// Holds one screen cast from the bus connection to the PipeWire descriptor. When a step of run
// fails, the fields filled so far stay set; Close therefore tests each resource before releasing
// it and can be called again, as happens when Open closes a failed session and the destructor
// follows.
class portalSession final : public Session {
 public:
  ~portalSession() override { Close(); }

  base::Status open(const Options& opts) {
    ctx_ = g_main_context_new();
    // GDBus delivers a signal to the context that was the thread's default when it was subscribed.
    // With ctx_ pushed here, the Responses land where request iterates. Wrapping run keeps push
    // and pop paired whichever way run returns.
    g_main_context_push_thread_default(ctx_);
    base::Status st = run(opts);
    g_main_context_pop_thread_default(ctx_);
    return st;
  }

  const std::vector<Stream>& Streams() const override { return streams_; }
  // Each call gives a new close-on-exec descriptor that the caller must close, or -1 when no
  // remote is open.
  int DupRemote() const override { return fd_ >= 0 ? ::fcntl(fd_, F_DUPFD_CLOEXEC, 0) : -1; }
  const std::string& CursorMode() const override { return cursorMode_; }

  void Close() override {
    if (fd_ >= 0) ::close(fd_), fd_ = -1;
    if (conn_) {
      // No callback is given, so no reply is awaited. An empty handle means that CreateSession did
      // not get far enough to leave a session to close.
      if (!handle_.empty())
        g_dbus_connection_call(conn_, kBus, handle_.c_str(), "org.freedesktop.portal.Session", "Close", nullptr,
                               nullptr, G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr, nullptr);
      // The Close message above is merely queued; the flush sends it out before the connection
      // goes down.
      g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
      conn_ = nullptr;
    }
    if (ctx_) g_main_context_unref(ctx_), ctx_ = nullptr;
  }

 private:
  // Lives on request's stack and is filled by onResponse. Once done is set, request owns results
  // and has to release it or pass it on.
  struct waitState {
    bool done = false;
    uint32_t response = 2;
    GVariant* results = nullptr;
  };

  static void onResponse(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
                         gpointer data) {
    auto* w = static_cast<waitState*>(data);
    // Taking the first Response alone keeps a second one from overwriting results and leaking the
    // reference held there.
    if (w->done) return;
    w->done = true;
    // The "@a{sv}" format hands out a new reference, so results outlives the signal's params.
    g_variant_get(params, "(u@a{sv})", &w->response, &w->results);
  }

  static gboolean onTimeout(gpointer data) {
    *static_cast<bool*>(data) = true;
    return G_SOURCE_REMOVE;
  }

  // Calls method with the arguments built by args (given the request's handle token) and waits
  // for its Response; the results on success.
  base::Result<GVariant*> request(const char* method, const std::function<GVariant*(const std::string&)>& args,
                                  int seconds) {
    const std::string token = nextToken();
    // With sender_ "1_42" and token "kestrelvane812_1" this is
    // /org/freedesktop/portal/desktop/request/1_42/kestrelvane812_1.
    const std::string path = std::string(kPath) + "/request/" + sender_ + "/" + token;
    waitState w;
    // The flag keeps GDBus from sending AddMatch to the bus, so this counts on the portal
    // addressing the signal to our connection. The callback writes to w on this stack frame, which
    // is why both ways out below unsubscribe.
    const guint sub = g_dbus_connection_signal_subscribe(conn_, kBus, "org.freedesktop.portal.Request", "Response",
                                                         path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE,
                                                         onResponse, &w, nullptr);
    GError* err = nullptr;
    // The call takes over the floating variant that args returns. A Response arriving while this
    // blocks waits in ctx_ for the loop below. The limit applies to the call and then afresh to
    // the wait, so Start can take up to 120 + 120 seconds.
    GVariant* reply = g_dbus_connection_call_sync(conn_, kBus, kPath, kCast, method, args(token), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, seconds * 1000, nullptr, &err);
    if (!reply) {
      g_dbus_connection_signal_unsubscribe(conn_, sub);
      return base::Fail(std::string(method) + ": " + gerr(err));
    }
    g_variant_unref(reply);
    bool timedOut = false;
    // The timer is attached to ctx_ so that the blocking iteration wakes at the deadline even when
    // no signal comes.
    GSource* timer = g_timeout_source_new_seconds(seconds);
    g_source_set_callback(timer, onTimeout, &timedOut, nullptr);
    g_source_attach(timer, ctx_);
    while (!w.done && !timedOut) g_main_context_iteration(ctx_, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    g_dbus_connection_signal_unsubscribe(conn_, sub);
    // Testing done rather than timedOut lets an answer count when it arrives in the same iteration
    // as the timeout.
    if (!w.done) return base::Fail(std::string(method) + ": no answer from the portal");
    // Code 0 is success and 1 means the person cancelled; other codes are plain failures. The
    // results are released here because they are not handed on.
    if (w.response != 0) {
      if (w.results) g_variant_unref(w.results);
      if (w.response == 1) return base::Fail(ErrRefused);
      return base::Fail(std::string(method) + ": the portal failed the request");
    }
    // The reference passes to the caller, who must unref it.
    return w.results;
  }

  // Reads one property of the ScreenCast interface. A failed call and a value that is not a uint32
  // both give the fallback, so a caller passing 0 cannot tell them from a real 0.
  uint32_t property(const char* name, uint32_t fallback) {
    GError* err = nullptr;
    GVariant* v = g_dbus_connection_call_sync(conn_, kBus, kPath, "org.freedesktop.DBus.Properties", "Get",
                                              g_variant_new("(ss)", kCast, name), G_VARIANT_TYPE("(v)"),
                                              G_DBUS_CALL_FLAGS_NONE, kRequestSeconds * 1000, nullptr, &err);
    if (!v) {
      g_clear_error(&err);
      return fallback;
    }
    GVariant* inner = nullptr;
    g_variant_get(v, "(v)", &inner);
    uint32_t out = g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(inner) : fallback;
    g_variant_unref(inner);
    g_variant_unref(v);
    return out;
  }

  // Goes through CreateSession, SelectSources, Start and OpenPipeWireRemote in that order; the
  // last three need the handle from the first. An early return leaves the cleaning up to Close.
  base::Status run(const Options& opts) {
    GError* err = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!address) return base::Fail("session bus: " + gerr(err));
    // The message bus flag makes the connection say Hello to the bus, which is what gives it the
    // unique name read below.
    conn_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    g_free(address);
    if (!conn_) return base::Fail("session bus: " + gerr(err));
    // ":1.42" becomes "1_42" in request paths.
    sender_ = g_dbus_connection_get_unique_name(conn_) + 1;
    for (char& c : sender_)
      if (c == '.') c = '_';

    const uint32_t version = property("version", 0);
    if (version == 0) return base::Fail("no screen cast portal on the session bus (is xdg-desktop-portal running?)");
    const uint32_t cursorModes = property("AvailableCursorModes", 0);
    // The frames come through GStreamer's pipewiresrc, which passes no pointer metadata on, so
    // the pointer is drawn into the picture.
    const uint32_t cursor = kCursorEmbedded;
    // A mask of 3 contains bit 2, so the pointer is embedded. With a mask of 1 the bit is missing,
    // cursor_mode is left out of SelectSources, and the text says that the portal decides.
    cursorMode_ = (cursorModes & kCursorEmbedded) ? "embedded" : "as the portal draws it";
    // Restore tokens came with version 4 of the interface; on an older portal nothing is read,
    // sent or stored.
    const bool persist = opts.Persist && version >= 4;
    std::string tokenPath = opts.TokenPath;
    // If no default path can be formed, tokenPath stays empty and the token is neither read nor
    // written, but the cast still goes ahead.
    if (tokenPath.empty() && persist) {
      auto p = DefaultTokenPath();
      if (p) tokenPath = *p;
    }
    std::optional<std::string> restore;
    if (persist && !tokenPath.empty()) {
      auto t = readToken(tokenPath);
      if (t) restore = *t;
    }

    const std::string sessionToken = nextToken();
    auto created = request("CreateSession", [&](const std::string& token) {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
      g_variant_builder_add(&b, "{sv}", "session_handle_token", g_variant_new_string(sessionToken.c_str()));
      // g_variant_new ends the builder and takes its contents, so the builder needs no clearing.
      return g_variant_new("(a{sv})", &b);
    }, kRequestSeconds);
    if (!created) return base::Fail(created.error());
    const char* handle = nullptr;
    // "&s" borrows the text from the results, so it is copied into handle_ before they are
    // released.
    if (g_variant_lookup(*created, "session_handle", "&s", &handle)) handle_ = handle;
    g_variant_unref(*created);
    if (handle_.empty()) return base::Fail("CreateSession: no session handle");

    auto selected = request("SelectSources", [&](const std::string& token) {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
      g_variant_builder_add(&b, "{sv}", "types", g_variant_new_uint32(kMonitor));
      // Lets the person pick several monitors, which is why Start's answer is read as a list.
      g_variant_builder_add(&b, "{sv}", "multiple", g_variant_new_boolean(TRUE));
      if (cursorModes & kCursorEmbedded) g_variant_builder_add(&b, "{sv}", "cursor_mode", g_variant_new_uint32(cursor));
      if (persist) {
        // Mode 2 asks for the grant to last until it is revoked.
        g_variant_builder_add(&b, "{sv}", "persist_mode", g_variant_new_uint32(2));
        if (restore) g_variant_builder_add(&b, "{sv}", "restore_token", g_variant_new_string(restore->c_str()));
      }
      return g_variant_new("(oa{sv})", handle_.c_str(), &b);
    }, kRequestSeconds);
    if (!selected) return base::Fail(selected.error());
    g_variant_unref(*selected);

    auto started = request("Start", [&](const std::string& token) {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
      return g_variant_new("(osa{sv})", handle_.c_str(), "", &b);
    }, kStartSeconds);
    if (!started) return base::Fail(started.error());
    const char* newToken = nullptr;
    // newToken points into the results of Start, so it has to be written before they are released.
    // A failed write is just logged, since this cast works without it.
    if (persist && !tokenPath.empty() && g_variant_lookup(*started, "restore_token", "&s", &newToken)) {
      // Each token restores once; the new one replaces it.
      if (auto st = writeToken(tokenPath, newToken); !st) base::Logf("screen cast: %s", st.error().Message().c_str());
    }
    GVariant* streams = g_variant_lookup_value(*started, "streams", G_VARIANT_TYPE("a(ua{sv})"));
    if (streams) {
      GVariantIter it;
      g_variant_iter_init(&it, streams);
      uint32_t node = 0;
      GVariant* props = nullptr;
      // Each round gets its own reference to props, released at the end of the loop body.
      while (g_variant_iter_next(&it, "(u@a{sv})", &node, &props)) {
        Stream s;
        s.Node = node;
        s.Where.Name = "monitor " + std::to_string(streams_.size() + 1);
        // A missing key leaves the fields as they were in the fresh Stream. The position has to be
        // read before IsPrimary looks at it.
        g_variant_lookup(props, "position", "(ii)", &s.Where.X, &s.Where.Y);
        g_variant_lookup(props, "size", "(ii)", &s.Where.W, &s.Where.H);
        s.Where.Primary = IsPrimary(s.Where.X, s.Where.Y);
        streams_.push_back(s);
        g_variant_unref(props);
      }
      g_variant_unref(streams);
    }
    g_variant_unref(*started);
    if (streams_.empty()) return base::Fail("Start: the portal shares no monitor");
    base::Logf("screen cast: %zu monitor(s) shared%s, pointer %s", streams_.size(),
               restore ? " (an earlier grant restored or asked again)" : "", cursorMode_.c_str());

    GUnixFDList* fds = nullptr;
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    // This method answers directly in its reply, without a Response signal, so it does not go
    // through request.
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        conn_, kBus, kPath, kCast, "OpenPipeWireRemote", g_variant_new("(oa{sv})", handle_.c_str(), &b),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kRequestSeconds * 1000, nullptr, &fds, nullptr, &err);
    if (!reply) return base::Fail("OpenPipeWireRemote: " + gerr(err));
    // The "h" value is an index into the descriptor list that came with the message, not a
    // descriptor.
    int32_t index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    if (fds) {
      // The list returns a duplicate, so fd_ stays open after the list is released.
      fd_ = g_unix_fd_list_get(fds, index, &err);
      g_object_unref(fds);
    }
    // If the reply brought no list, err is still null and gerr reports "unknown error".
    if (fd_ < 0) return base::Fail("OpenPipeWireRemote: " + gerr(err));
    return {};
  }

  GMainContext* ctx_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  std::string sender_;
  // The session's object path, empty until CreateSession succeeds.
  std::string handle_;
  std::string cursorMode_;
  std::vector<Stream> streams_;
  int fd_ = -1;
};

// Guards the three variables below.
std::mutex sharedMu;
// Weak, so the cast ends when the last user drops the session and the next Shared starts a new
// one.
std::weak_ptr<Session> sharedSession;
std::vector<Display> lastDisplays;
std::optional<base::Error> lastError;

}  // namespace

// With XDG_CONFIG_HOME empty and HOME "/home/u", this gives
// "/home/u/.config/kestrelvane/screencast.token".
base::Result<std::string> DefaultTokenPath() {
  std::string dir = base::EnvOr("XDG_CONFIG_HOME", "");
  if (dir.empty()) {
    const std::string home = base::EnvOr("HOME", "");
    if (home.empty()) return base::Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
    dir = home + "/.config";
  }
  return dir + "/kestrelvane/screencast.token";
}

base::Result<std::unique_ptr<Session>> Open(const Options& opts) {
  auto s = std::make_unique<portalSession>();
  if (auto st = s->open(opts); !st) {
    s->Close();
    return base::Fail(st.error());
  }
  return std::unique_ptr<Session>(std::move(s));
}

// The lock is held while the portal asks, so callers arriving together wait and share one session
// instead of raising a second question. LastDisplays waits for the same lock.
base::Result<std::shared_ptr<Session>> Shared() {
  std::lock_guard lock(sharedMu);
  if (auto s = sharedSession.lock()) return s;
  Options opts;
  opts.Persist = RememberGrant();
  auto opened = Open(opts);
  if (!opened) {
    if (base::Is(opened.error(), ErrRefused))
      base::Logf("screen cast: the person at the computer did not allow sharing the screen; nothing is shown until they do");
    // lastDisplays keeps its old list, but LastDisplays reports this error until a later attempt
    // succeeds.
    lastError = opened.error();
    return base::Fail(opened.error());
  }
  lastError.reset();
  std::shared_ptr<Session> s(std::move(*opened));
  lastDisplays = DisplaysOf(s->Streams());
  sharedSession = s;
  return s;
}

// Starts no cast: before the first Shared it returns an empty list without an error.
base::Result<std::vector<Display>> LastDisplays() {
  std::lock_guard lock(sharedMu);
  if (lastError) return base::Fail(*lastError);
  return lastDisplays;
}

// Sorting can change the order, so an index into the result need not match the one into streams.
std::vector<Display> DisplaysOf(const std::vector<Stream>& streams) {
  std::vector<Display> out;
  for (const auto& s : streams) out.push_back(s.Where);
  SortPrimaryFirst(out);
  return out;
}

}  // namespace capture::portal
