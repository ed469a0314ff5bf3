// Test peers on a private D-Bus session bus: the daemon itself, the gdbus command line tool
// as a client, and a stand-in org.kde.StatusNotifierWatcher on its own connection.
#pragma once

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace tarvex::test {

// Runs the default main context until `done` holds or the time is up.
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  // The condition is tested before the clock, so even a zero timeout tests it once. The deadline
  // is looked at only between calls of `done`, so a slow condition can overrun it. `done` may pump
  // the context itself, as a condition that calls run_serving does.
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // The iteration does not block. It returns false when nothing was dispatched, and only then
    // does the thread sleep, so a backlog of events is worked off without pauses.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A dbus-daemon of its own; the process's session bus points at it.
class PrivateBus {
 public:
  // Starts the daemon and blocks until it has printed its address, so the bus can be reached once
  // the constructor returns. The child's standard output is the pipe, and --nofork keeps pid_ the
  // daemon's own process, which the destructor signals.
  PrivateBus() {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr);
      // Reached only if the exec failed. _exit skips the exit handlers and buffered output that
      // the child copied from the test process.
      _exit(127);
    }
    // The parent has to give up its write end. Otherwise the read below would never see end of
    // file if the daemon ended without printing a line.
    close(fds[1]);
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') address_.push_back(c);
    close(fds[0]);
    // Both GLib in this process and the gdbus commands started later find the bus through this
    // variable, so it has to be set before either first asks for the session bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Waiting collects the ended child, so no zombie stays behind for the rest of the test
      // program.
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// The status stays -1 when the command could not be started or did not exit normally. `out` holds
// standard output and standard error together.
struct CommandResult {
  int status = -1;
  std::string out;
};

// Runs a shell command (gdbus) while this thread keeps serving the bus.
inline CommandResult run_serving(const std::string& command) {
  // The command may be calling an object that this thread serves. Waiting for it here without
  // running the main context would leave both sides waiting for each other, so it gets a thread of
  // its own.
  auto fut = std::async(std::launch::async, [command] {
    CommandResult r;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
  });
  // A zero wait only polls the future. If the 30 seconds run out, pumping stops, but get() below
  // still waits for the command to end.
  pump_until([&] { return fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
             std::chrono::seconds(30));
  return fut.get();
}

// Opens a separate connection instead of GLib's shared one, so the peer has its own unique name
// and is a different client to the daemon. The caller owns the reference; a failed connection
// gives null.
inline GDBusConnection* new_bus_connection(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// Records RegisterStatusNotifierItem calls as "<sender> <service>".
class StandInWatcher {
 public:
  explicit StandInWatcher(const std::string& address) {
    // Parsed once and shared by every watcher in the process, so it is not freed with any of them.
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(R"xml(<node>
      <interface name="org.kde.StatusNotifierWatcher">
        <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
        <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
        <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
        <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
        <property name="ProtocolVersion" type="i" access="read"/>
      </interface></node>)xml", nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* params,
           GDBusMethodInvocation* inv, gpointer data) {
          auto* self = static_cast<StandInWatcher*>(data);
          if (std::string(method) == "RegisterStatusNotifierItem") {
            const gchar* service = nullptr;
            // "&s" borrows the string from params, so it is not freed here and is copied into
            // registrations while params is still alive.
            g_variant_get(params, "(&s)", &service);
            self->registrations.push_back(std::string(sender) + " " + service);
          }
          // Both methods get an empty reply. Without one the caller would wait until its call
          // timed out.
          g_dbus_method_invocation_return_value(inv, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
           gpointer) -> GVariant* {
          std::string p = name;
          if (p == "RegisteredStatusNotifierItems") return g_variant_new_strv(nullptr, 0);
          // Tells a tray that asks that some host is there to show its icon.
          if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
          return g_variant_new_int32(0);
        },
        nullptr,
        {}};
    // The object is exported before the name is requested, so a client that reacts to the name
    // appearing can call it at once.
    conn_ = new_bus_connection(address);
    object_ = g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                                nullptr, nullptr);
    own_ = g_bus_own_name_on_connection(conn_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                        [](GDBusConnection*, const gchar*, gpointer d) {
                                          static_cast<StandInWatcher*>(d)->owned = true;
                                        },
                                        nullptr, this, nullptr);
    // The name is granted through a callback on the main context, so the constructor pumps until
    // it has run. After that a tray can find the watcher.
    pump_until([&] { return owned; });
  }
  // Gives up the name before the object and the connection go, so clients see the watcher leave
  // and a later instance can take the same name.
  ~StandInWatcher() {
    g_bus_unown_name(own_);
    g_dbus_connection_unregister_object(conn_, object_);
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }

  std::vector<std::string> registrations;
  // Set by the callback for the acquired name. It stays false if the constructor's wait ran out.
  bool owned = false;

 private:
  GDBusConnection* conn_ = nullptr;
  guint object_ = 0, own_ = 0;
};

}  // namespace tarvex::test
