// The screen-cast portal's consent and persistence against a portal of the test's own: a private
// session bus (dbus-daemon) on which this test owns org.freedesktop.portal.Desktop and answers
// the ScreenCast requests as the person at the computer would (yes, no, or a failure). The real
// portal and PipeWire are in the Wayland browser test; here the agent's side of the
// conversation is shown: what it asks, what it keeps, and how a refusal is reported.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "capture/portal.h"

namespace capture::portal {
namespace {

namespace fs = std::filesystem;

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectSources"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="OpenPipeWireRemote"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="h" direction="out"/></method>
    <property name="version" type="u" access="read"/>
    <property name="AvailableCursorModes" type="u" access="read"/>
    <property name="AvailableSourceTypes" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
  </interface>
</node>)";

// What the person at the computer answers to Start: 0 yes, 1 no, 2 the portal failed.
struct Behaviour {
  uint32_t startResponse = 0;
  std::string newToken = "token-1";
};

// What the agent sent: the options of SelectSources.
struct Seen {
  bool selected = false;
  std::optional<uint32_t> persistMode;
  std::optional<std::string> restoreToken;
  int starts = 0;
};

// A session bus of the test's own (dbus-daemon); DBUS_SESSION_BUS_ADDRESS points there while
// it lives.
class PrivateBus {
 public:
  PrivateBus() : saved_(base::EnvOr("DBUS_SESSION_BUS_ADDRESS", "")) {}
  ~PrivateBus() {
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
    }
    if (saved_.empty()) {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    } else {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_.c_str(), 1);
    }
  }
  // The bus's address, empty when it did not start.
  std::string Start() {
    int out[2];
    if (::pipe(out) != 0) return "";
    daemon_ = ::fork();
    if (daemon_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr);
      _exit(127);
    }
    ::close(out[1]);
    std::string address;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address += c;
    ::close(out[0]);
    if (!address.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    return address;
  }

 private:
  const std::string saved_;
  pid_t daemon_ = -1;
};

bool HaveBusDaemon() { return ::system("command -v dbus-daemon >/dev/null 2>&1") == 0; }

class FakePortal {
 public:
  // Starts a private session bus and serves the portal on it; DBUS_SESSION_BUS_ADDRESS points
  // there for the code under test.
  bool Start() {
    const std::string address = bus_.Start();
    if (address.empty()) return false;

    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    std::promise<bool> ready;
    auto done = ready.get_future();
    thread_ = std::thread([this, address, ready = std::move(ready)]() mutable {
      g_main_context_push_thread_default(ctx_);
      GError* err = nullptr;
      conn_ = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &err);
      bool ok = conn_ != nullptr && Serve();
      if (err) g_error_free(err);
      ready.set_value(ok);
      if (ok) g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
    return done.get();
  }

  ~FakePortal() {
    if (loop_) {
      g_main_context_invoke(ctx_, [](gpointer l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; }, loop_);
    }
    if (thread_.joinable()) thread_.join();
    if (conn_) g_object_unref(conn_);
    if (info_) g_dbus_node_info_unref(info_);
    if (loop_) g_main_loop_unref(loop_);
    if (ctx_) g_main_context_unref(ctx_);
  }

  void Set(Behaviour b) {
    std::lock_guard lock(mu_);
    behaviour_ = std::move(b);
  }
  Seen Last() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void Forget() {
    std::lock_guard lock(mu_);
    seen_ = Seen{};
  }

 private:
  bool Serve() {
    info_ = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakePortal::Call, &FakePortal::Property, nullptr, {}};
    if (!g_dbus_connection_register_object(conn_, "/org/freedesktop/portal/desktop", info_->interfaces[0], &vtable,
                                           this, nullptr, nullptr)) {
      return false;
    }
    GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r) return false;
    uint32_t owned = 0;
    g_variant_get(r, "(u)", &owned);
    g_variant_unref(r);
    return owned == 1;
  }

  static GVariant* Property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                            gpointer) {
    if (g_str_equal(name, "version")) return g_variant_new_uint32(4);
    if (g_str_equal(name, "AvailableCursorModes")) return g_variant_new_uint32(7);
    return g_variant_new_uint32(1);
  }

  // The request's handle, from the caller's unique name and its handle token; its Response
  // follows once the reply has left.
  static std::string RequestPath(const char* sender, GVariant* options) {
    std::string s = sender + 1;
    for (char& c : s)
      if (c == '.') c = '_';
    const char* token = "t";
    g_variant_lookup(options, "handle_token", "&s", &token);
    return std::string("/org/freedesktop/portal/desktop/request/") + s + "/" + token;
  }

  void Respond(const char* sender, const std::string& path, uint32_t code, GVariant* results) {
    g_dbus_connection_emit_signal(conn_, sender, path.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", code, results), nullptr);
  }

  static GVariant* EmptyResults() { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); }

  static void Call(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                   GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<FakePortal*>(data);
    Behaviour b;
    {
      std::lock_guard lock(self->mu_);
      b = self->behaviour_;
    }
    if (g_str_equal(method, "CreateSession")) {
      GVariant* opts = g_variant_get_child_value(params, 0);
      const std::string path = RequestPath(sender, opts);
      g_variant_unref(opts);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", path.c_str()));
      GVariantBuilder r;
      g_variant_builder_init(&r, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&r, "{sv}", "session_handle",
                            g_variant_new_string("/org/freedesktop/portal/desktop/session/fake/1"));
      self->Respond(sender, path, 0, g_variant_builder_end(&r));
    } else if (g_str_equal(method, "SelectSources")) {
      GVariant* opts = g_variant_get_child_value(params, 1);
      {
        std::lock_guard lock(self->mu_);
        self->seen_.selected = true;
        uint32_t mode = 0;
        if (g_variant_lookup(opts, "persist_mode", "u", &mode)) self->seen_.persistMode = mode;
        const char* token = nullptr;
        if (g_variant_lookup(opts, "restore_token", "&s", &token)) self->seen_.restoreToken = token;
      }
      const std::string path = RequestPath(sender, opts);
      g_variant_unref(opts);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", path.c_str()));
      self->Respond(sender, path, 0, EmptyResults());
    } else if (g_str_equal(method, "Start")) {
      GVariant* opts = g_variant_get_child_value(params, 2);
      const std::string path = RequestPath(sender, opts);
      g_variant_unref(opts);
      {
        std::lock_guard lock(self->mu_);
        self->seen_.starts++;
      }
      g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", path.c_str()));
      if (b.startResponse != 0) {
        self->Respond(sender, path, b.startResponse, EmptyResults());
        return;
      }
      GVariantBuilder props;
      g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&props, "{sv}", "position", g_variant_new("(ii)", 0, 0));
      g_variant_builder_add(&props, "{sv}", "size", g_variant_new("(ii)", 1280, 720));
      GVariantBuilder streams;
      g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
      g_variant_builder_add(&streams, "(u@a{sv})", 42u, g_variant_builder_end(&props));
      GVariantBuilder r;
      g_variant_builder_init(&r, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&r, "{sv}", "streams", g_variant_builder_end(&streams));
      if (!b.newToken.empty()) g_variant_builder_add(&r, "{sv}", "restore_token", g_variant_new_string(b.newToken.c_str()));
      self->Respond(sender, path, 0, g_variant_builder_end(&r));
    } else if (g_str_equal(method, "OpenPipeWireRemote")) {
      // Any descriptor stands in for the PipeWire connection.
      int pair[2];
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
      GUnixFDList* fds = g_unix_fd_list_new();
      const int index = g_unix_fd_list_append(fds, pair[0], nullptr);
      ::close(pair[0]);
      ::close(pair[1]);
      g_dbus_method_invocation_return_value_with_unix_fd_list(inv, g_variant_new("(h)", index), fds);
      g_object_unref(fds);
    } else {
      g_dbus_method_invocation_return_value(inv, nullptr);
    }
  }

  PrivateBus bus_;  // outlives the connection to it
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  Behaviour behaviour_;
  Seen seen_;
};

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p);
  std::string s;
  std::getline(f, s);
  return s;
}

class PortalConsent : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveBusDaemon()) GTEST_SKIP() << "no dbus-daemon";
    dir_ = fs::temp_directory_path() / ("kv-portal-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ASSERT_TRUE(portal_.Start()) << "the test's own portal did not start";
  }
  void TearDown() override { fs::remove_all(dir_); }
  Options Remembering() const { return Options{true, (dir_ / "screencast.token").string()}; }

  FakePortal portal_;
  fs::path dir_;
};

// Yes once, then the kept token: the second session starts without asking anew (the token goes
// back to the portal), and each answer's new token replaces the old one.
TEST_F(PortalConsent, AGrantIsKeptAndRestoredWithItsToken) {
  const Options opts = Remembering();
  portal_.Set({0, "first-grant"});
  auto s = Open(opts);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  ASSERT_EQ((*s)->Streams().size(), 1u);
  EXPECT_EQ((*s)->Streams()[0].Node, 42u);
  EXPECT_EQ((*s)->Streams()[0].Where.W, 1280);
  EXPECT_GE((*s)->DupRemote(), 0);
  (*s)->Close();
  Seen first = portal_.Last();
  EXPECT_EQ(first.persistMode, 2u) << "the grant is asked to last until revoked";
  EXPECT_FALSE(first.restoreToken.has_value());
  EXPECT_EQ(ReadFile(opts.TokenPath), "first-grant");
  EXPECT_EQ(fs::status(opts.TokenPath).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  portal_.Forget();
  portal_.Set({0, "second-grant"});
  auto again = Open(opts);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  (*again)->Close();
  EXPECT_EQ(portal_.Last().restoreToken, "first-grant");
  EXPECT_EQ(ReadFile(opts.TokenPath), "second-grant");
}

// Each way the request can end: a refusal is its own error (and leaves the kept grant as it
// was), a failure of the portal says which step failed, and quick support's rule (ask every
// time) neither sends nor keeps a token.
TEST_F(PortalConsent, RefusalFailureAndAskingEveryTime) {
  const Options opts = Remembering();
  {
    std::ofstream(opts.TokenPath) << "kept-grant\n";
  }
  struct Case {
    const char* what;
    uint32_t response;
    bool persist;
    bool refused;
    const char* message;  // part of the error's text; empty: succeeds
  };
  const Case cases[] = {
      {"the person says no", 1, true, true, "did not allow sharing the screen"},
      {"the portal fails", 2, true, false, "Start: the portal failed the request"},
      {"asked every time", 0, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    portal_.Forget();
    portal_.Set({c.response, "new-grant"});
    Options o = opts;
    o.Persist = c.persist;
    auto s = Open(o);
    const Seen seen = portal_.Last();
    EXPECT_EQ(seen.starts, 1);
    if (c.persist) {
      EXPECT_EQ(seen.restoreToken, "kept-grant");
    } else {
      EXPECT_FALSE(seen.persistMode.has_value());
      EXPECT_FALSE(seen.restoreToken.has_value());
    }
    if (*c.message) {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(base::Is(s.error(), ErrRefused), c.refused);
      EXPECT_NE(s.error().Message().find(c.message), std::string::npos) << s.error().Message();
    } else {
      ASSERT_TRUE(s.has_value()) << s.error().Message();
      (*s)->Close();
    }
    EXPECT_EQ(ReadFile(opts.TokenPath), "kept-grant");
  }
}

// A kept token that is not a short line of text (a damaged or planted file) is not sent.
TEST_F(PortalConsent, AnUnusableKeptTokenIsNotSent) {
  const Options opts = Remembering();
  for (const std::string& bad : {std::string(300, 'a'), std::string("with\x01control"), std::string()}) {
    {
      std::ofstream(opts.TokenPath) << bad << "\n";
    }
    portal_.Forget();
    portal_.Set({1, ""});
    auto s = Open(opts);
    EXPECT_FALSE(s.has_value());
    EXPECT_FALSE(portal_.Last().restoreToken.has_value()) << bad.size();
  }
}

// No portal on the bus: said so, not taken for a refusal (the capture may then try the
// compositor's own screencopy).
TEST(PortalMissing, SaysThereIsNoPortal) {
  if (!HaveBusDaemon()) GTEST_SKIP() << "no dbus-daemon";
  PrivateBus bus;
  ASSERT_FALSE(bus.Start().empty());
  auto s = Open(Options{false, ""});
  ASSERT_FALSE(s.has_value());
  EXPECT_FALSE(base::Is(s.error(), ErrRefused));
  EXPECT_NE(s.error().Message().find("no screen cast portal"), std::string::npos) << s.error().Message();
}

}  // namespace
}  // namespace capture::portal
