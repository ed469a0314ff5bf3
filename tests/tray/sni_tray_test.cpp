// The StatusNotifierItem tray on a private session bus, read and driven with gdbus.
#include <gtest/gtest.h>

#include <regex>

#include "dbus_peer.hpp"
#include "shell/backend/gtk/sni_icon.hpp"
#include "shell/backend/gtk/sni_tray.hpp"

namespace tarvex::shell::gtk {
namespace {

using test::pump_until;
using test::run_serving;

// Returns a fresh shared entry on each call, so two menus built from these helpers share no items.
// Without a kind it makes a normal, clickable entry.
std::shared_ptr<MenuItemModel> item(std::string id, std::string text, MenuItemKind kind = MenuItemKind::Normal) {
  auto m = std::make_shared<MenuItemModel>();
  m->id = std::move(id);
  m->text = std::move(text);
  m->kind = kind;
  return m;
}

// The starting point of the tests. It is returned by value with a newly made menu, so a test can
// edit its copy, as the signal test does, without changing what another call gives.
TraySpec program_spec() {
  TraySpec spec;
  spec.id = "main";
  spec.tooltip = "Tarvex Didoza";
  // Two RGBA pixels with eight different bytes, so a swapped channel or pixel shows in the printed
  // result: 11 22 33 44 has to come back as 44 11 22 33.
  spec.icon = Image{2, 1, {0x11, 0x22, 0x33, 0x44, 0xAA, 0xBB, 0xCC, 0xFF}};
  spec.menu = std::make_shared<MenuModel>();
  spec.menu->items = {item("open", "Open Tarvex Didoza"), item("site", "www.tarvex.example"),
                      item("sep", "", MenuItemKind::Separator), item("quit", "Quit")};
  spec.show_menu_on_left_click = false;
  return spec;
}

// The tray lives in the test process and is read from outside by gdbus commands, so replies are
// compared as the text gdbus prints. What the tray reports back is collected in the two vectors,
// one for icon events and one for menu ids.
class SniTrayTest : public ::testing::Test {
 protected:
  // The third callback drops its text, so these tests see a failure through returned statuses and
  // through what the bus shows.
  SniTrayTest()
      : tray([this](const TrayIconEvent& e) { icon_events.push_back(e); },
             [this](const std::string& id) { menu_events.push_back(id); }, [](const std::string&) {}) {}

  // The bus name holds the process id and a number. getpid() is read at the time of the call, so
  // after a fork the same helper gives the child's name, not the parent's.
  std::string name(int n = 1) const { return "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(n); }

  // Reads one property of the icon at /StatusNotifierItem. The reply prints as a one-element tuple
  // around a variant, for example (<'main'>,) and a newline; a failed read shows as a non-zero
  // status.
  test::CommandResult get(const std::string& property) {
    return run_serving("gdbus call --session --dest " + name() +
                       " --object-path /StatusNotifierItem --method org.freedesktop.DBus.Properties.Get "
                       "org.kde.StatusNotifierItem " +
                       property);
  }
  // The args go onto the command line as written, so "10 20" becomes two separate arguments.
  test::CommandResult call(const std::string& method, const std::string& args) {
    return run_serving("gdbus call --session --dest " + name() + " --object-path /StatusNotifierItem --method " +
                       "org.kde.StatusNotifierItem." + method + " " + args);
  }
  // Asks the bus daemon, not the tray, so it works while the name does not exist yet. A failed
  // command also counts as not owned, since its output is not the expected line.
  bool owned(const std::string& bus_name) {
    auto r = run_serving("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                         "--method org.freedesktop.DBus.NameHasOwner " + bus_name);
    return r.out == "(true,)\n";
  }

  test::PrivateBus bus;  // first: the tray's connection goes to it
  // Both vectors are declared ahead of the tray: members are destroyed in reverse order, so the
  // tray's callbacks have a place to write for as long as the tray exists.
  std::vector<TrayIconEvent> icon_events;
  std::vector<std::string> menu_events;
  SniTray tray;
};

TEST_F(SniTrayTest, PropertiesAsAHostReadsThem) {
  ASSERT_TRUE(tray.create(program_spec()).ok());
  // A successful create does not yet promise that the name is on the bus. Reading before it is
  // owned would make gdbus fail for want of a destination.
  ASSERT_TRUE(pump_until([&] { return owned(name()); }));

  struct Case { const char* property; const char* expected; };
  // In ToolTip the spec's text is the third field, the title; the icon name, image list and body
  // stay empty. The empty image list prints with its type because no element shows it.
  const Case cases[] = {
      {"Category", "(<'ApplicationStatus'>,)\n"},
      {"Id", "(<'main'>,)\n"},
      {"Status", "(<'Active'>,)\n"},
      {"IconName", "(<''>,)\n"},
      {"IconPixmap", "(<[(2, 1, [byte 0x44, 0x11, 0x22, 0x33, 0xff, 0xaa, 0xbb, 0xcc])]>,)\n"},
      {"ToolTip", "(<('', @a(iiay) [], 'Tarvex Didoza', '')>,)\n"},
      {"ItemIsMenu", "(<false>,)\n"},
      {"Menu", "(<objectpath '/MenuBar'>,)\n"},
  };
  for (const auto& c : cases) {
    auto r = get(c.property);
    EXPECT_EQ(r.status, 0) << c.property << ": " << r.out;
    EXPECT_EQ(r.out, c.expected) << c.property;
  }
  // A host that reads them all at once gets the same values.
  auto all = run_serving("gdbus call --session --dest " + name() +
                         " --object-path /StatusNotifierItem --method org.freedesktop.DBus.Properties.GetAll "
                         "org.kde.StatusNotifierItem");
  ASSERT_EQ(all.status, 0) << all.out;
  for (const auto& c : cases) {
    std::string value(c.expected);
    // Cuts one character at the front and three at the end: the 12 characters of "(<'main'>,)\n"
    // become the 8 of "<'main'>".
    value = value.substr(1, value.size() - 4);  // "(<v>,)\n" -> "<v>"
    // Searching for the quoted key leaves the order of the dictionary open. The opening quote
    // matters: without it, Menu would also match the end of ItemIsMenu.
    EXPECT_NE(all.out.find(std::string("'") + c.property + "': " + value), std::string::npos)
        << c.property << " in " << all.out;
  }
}

// As gdbus prints an a(iiay) of these images (their attention forms if asked).
std::string printed_pixmaps(const std::vector<Image>& images, bool attention) {
  std::string out = "(<[";
  for (std::size_t k = 0; k < images.size(); ++k) {
    // value() relies on images whose byte count fits their size; the conversion refuses others, as
    // the SniIcon test shows.
    auto argb = sni::argb32_big_endian(attention ? with_attention_badge(images[k]) : images[k]).value();
    // Only the first array names its type.
    out += (k ? "), (" : "(") + std::to_string(images[k].width) + ", " + std::to_string(images[k].height) +
           (k ? ", [" : ", [byte ");
    char hex[8];
    for (std::size_t i = 0; i < argb.size(); ++i) {
      std::snprintf(hex, sizeof hex, "0x%02x", argb[i]);
      out += (i ? ", " : "") + std::string(hex);
    }
    // Closes the byte list but not its tuple. The tuple is closed by the "), (" of the next image
    // or, after the last one, by the ")" in the return.
    out += "]";
  }
  return out + ")]>,)\n";
}

TEST_F(SniTrayTest, TheProgramsOwnIconNamesItselfAndGivesEverySize) {
  TraySpec spec = program_spec();
  const Image small{1, 1, {0x01, 0x02, 0x03, 0xFF}};
  const Image large{2, 2, {0x10, 0x20, 0x30, 0xFF, 0x40, 0x50, 0x60, 0xFF, 0x70, 0x80, 0x90, 0xFF, 0, 0, 0, 0}};
  // Called ahead of create: it ties these exact pixels to a name and a set of sizes, and create is
  // then given the same pixels in the spec.
  tray.name_icon(*spec.icon, "com.example.vision", {small, *spec.icon, large});
  ASSERT_TRUE(tray.create(spec).ok());
  ASSERT_TRUE(pump_until([&] { return owned(name()); }));
  EXPECT_EQ(get("IconName").out, "(<'com.example.vision'>,)\n");
  // Smallest first, each at its own size; the attention form of each too.
  EXPECT_EQ(get("IconPixmap").out, printed_pixmaps({small, *spec.icon, large}, false));
  EXPECT_EQ(get("AttentionIconPixmap").out, printed_pixmaps({small, *spec.icon, large}, true));

  // Another icon (a page's own) has no name and its one image.
  spec.icon = Image{1, 1, {0xAA, 0xBB, 0xCC, 0xDD}};
  // The tray id is still "main", so the name and the extra sizes follow the icon's pixels and not
  // the id.
  ASSERT_TRUE(tray.update(spec).ok());
  EXPECT_EQ(get("IconName").out, "(<''>,)\n");
  EXPECT_EQ(get("IconPixmap").out, printed_pixmaps({*spec.icon}, false));
  EXPECT_EQ(get("AttentionIconPixmap").out, printed_pixmaps({*spec.icon}, true));
}

TEST_F(SniTrayTest, RegistersWithTheWatcherAndAgainWhenItRestarts) {
  auto watcher = std::make_unique<test::StandInWatcher>(bus.address());
  ASSERT_TRUE(tray.create(program_spec()).ok());
  ASSERT_TRUE(pump_until([&] { return watcher->registrations.size() == 1; }));
  EXPECT_NE(watcher->registrations[0].find(" " + name()), std::string::npos) << watcher->registrations[0];

  // The old watcher has to go first. Assigning the new one directly would construct it while the
  // old one still holds its place on the bus.
  watcher.reset();
  watcher = std::make_unique<test::StandInWatcher>(bus.address());
  // The new watcher starts with an empty list, so one entry here is a new registration and not the
  // earlier one.
  ASSERT_TRUE(pump_until([&] { return watcher->registrations.size() == 1; }));
  EXPECT_NE(watcher->registrations[0].find(" " + name()), std::string::npos);

  // A second icon shares the connection and registers by its own object path.
  TraySpec other = program_spec();
  // A different id is needed, because create refuses one that is in use.
  other.id = "other";
  ASSERT_TRUE(tray.create(other).ok());
  ASSERT_TRUE(pump_until([&] { return watcher->registrations.size() == 2; }));
  EXPECT_NE(watcher->registrations[1].find(" /StatusNotifierItem/2"), std::string::npos) << watcher->registrations[1];
}

// Creating the tray must succeed with nobody to register with; the registration follows when a
// watcher turns up.
TEST_F(SniTrayTest, ExistsWithoutAWatcherAndRegistersWhenOneAppears) {
  ASSERT_TRUE(tray.create(program_spec()).ok());
  ASSERT_TRUE(pump_until([&] { return owned(name()); }));
  EXPECT_EQ(get("Id").out, "(<'main'>,)\n");

  test::StandInWatcher watcher(bus.address());
  ASSERT_TRUE(pump_until([&] { return watcher.registrations.size() == 1; }));
}

TEST_F(SniTrayTest, ChangesAreSignalledAndReadBack) {
  ASSERT_TRUE(tray.create(program_spec()).ok());
  ASSERT_TRUE(pump_until([&] { return owned(name()); }));

  // A second connection of its own, so the signals are seen as another bus client would receive
  // them.
  GDBusConnection* peer = test::new_bus_connection(bus.address());
  std::vector<std::string> signals;
  // GLib runs the handler in this thread's main context, so entries arrive while pump_until is
  // running. Each entry is the signal name followed by its printed arguments, for example
  // NewStatus('Passive',).
  g_dbus_connection_signal_subscribe(
      peer, nullptr, "org.kde.StatusNotifierItem", nullptr, "/StatusNotifierItem", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant* params, gpointer d) {
        // g_variant_print returns a new string that the caller must free; it is copied into the
        // entry first.
        gchar* args = g_variant_print(params, FALSE);
        static_cast<std::vector<std::string>*>(d)->push_back(std::string(signal) + args);
        g_free(args);
      },
      &signals, nullptr);
  // The subscription is in place once a round trip through the bus daemon has been made.
  g_dbus_connection_call_sync(peer, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);

  TraySpec spec = program_spec();
  spec.tooltip = "Tarvex Didoza: Online";
  ASSERT_TRUE(tray.update(spec).ok());
  // One changed field gives one signal. A surplus signal would shift the positions and the total
  // of four checked further down.
  ASSERT_TRUE(pump_until([&] { return signals.size() == 1; }));
  EXPECT_EQ(signals[0], "NewToolTip()");
  EXPECT_EQ(get("ToolTip").out, "(<('', @a(iiay) [], 'Tarvex Didoza: Online', '')>,)\n");

  spec.visible = false;
  // A single changed byte makes this a new icon. Together with the hiding, one update then yields
  // three signals: icon, attention icon and status.
  spec.icon->rgba[0] = 0x12;
  ASSERT_TRUE(tray.update(spec).ok());
  ASSERT_TRUE(pump_until([&] { return signals.size() == 4; }));
  EXPECT_EQ(signals[1], "NewIcon()");
  EXPECT_EQ(signals[2], "NewAttentionIcon()");
  EXPECT_EQ(signals[3], "NewStatus('Passive',)");

  // Marked for attention: NeedsAttention while shown, with the icon's attention form; a hidden
  // icon stays Passive. Unmarked, back to Active.
  struct Step { bool visible, attention; const char* status; };
  // The icon is hidden when the steps begin. Every step changes the resulting status, which is why
  // each one waits for exactly one more signal.
  const Step steps[] = {{true, true, "NeedsAttention"}, {false, true, "Passive"}, {true, true, "NeedsAttention"},
                        {true, false, "Active"}};
  for (const auto& step : steps) {
    const std::size_t before = signals.size();
    spec.visible = step.visible;
    spec.attention = step.attention;
    ASSERT_TRUE(tray.update(spec).ok());
    ASSERT_TRUE(pump_until([&] { return signals.size() == before + 1; })) << step.status;
    EXPECT_EQ(signals.back(), std::string("NewStatus('") + step.status + "',)");
    EXPECT_EQ(get("Status").out, std::string("(<'") + step.status + "'>,)\n");
  }
  const std::string icon = get("IconPixmap").out, attention = get("AttentionIconPixmap").out;
  // rfind with position 0 tests for a prefix: the attention form keeps the icon's size of 2 x 1.
  EXPECT_EQ(attention.rfind("(<[(2, 1, [byte ", 0), 0u) << attention;
  EXPECT_NE(attention, icon);
  // The expected bytes come from the current spec, whose first byte was changed above, so a form
  // left over from the first icon would not match.
  EXPECT_EQ(attention, "(<[(2, 1, [byte " +
                           [&] {
                             auto argb = sni::argb32_big_endian(with_attention_badge(*spec.icon)).value();
                             std::string out;
                             char hex[8];
                             for (std::size_t i = 0; i < argb.size(); ++i) {
                               std::snprintf(hex, sizeof hex, "0x%02x", argb[i]);
                               out += (i ? ", " : "") + std::string(hex);
                             }
                             return out;
                           }() +
                           "])]>,)\n");
  // The signal handler writes to the local list, so the connection is released while that list
  // still exists.
  g_object_unref(peer);
}

TEST_F(SniTrayTest, ActivationsAreClicksPressThenRelease) {
  ASSERT_TRUE(tray.create(program_spec()).ok());
  ASSERT_TRUE(pump_until([&] { return owned(name()); }));

  struct Case { const char* method; MouseButton button; };
  for (const Case& c : {Case{"Activate", MouseButton::Left}, Case{"ContextMenu", MouseButton::Right},
                        Case{"SecondaryActivate", MouseButton::Middle}}) {
    // Cleared for each method, so the two events awaited below belong to this call alone.
    icon_events.clear();
    auto r = call(c.method, "10 20");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "()\n");
    ASSERT_TRUE(pump_until([&] { return icon_events.size() == 2; })) << c.method;
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(icon_events[i].kind, TrayIconEvent::Kind::Click);
      EXPECT_EQ(icon_events[i].id, "main");
      EXPECT_EQ(icon_events[i].button, c.button) << c.method;
      EXPECT_EQ(icon_events[i].x, 10);
      EXPECT_EQ(icon_events[i].y, 20);
    }
    EXPECT_EQ(icon_events[0].button_state, MouseButtonState::Down);
    EXPECT_EQ(icon_events[1].button_state, MouseButtonState::Up);
  }
  EXPECT_EQ(call("Scroll", "1 vertical").status, 0);
  // ContextMenu is reported as a right click on the icon; choosing a menu entry is a separate
  // path, through dbusmenu.
  EXPECT_TRUE(menu_events.empty());
}

TEST_F(SniTrayTest, MenuItemsReachTheProgramThroughDbusmenu) {
  ASSERT_TRUE(tray.create(program_spec()).ok());
  ASSERT_TRUE(pump_until([&] { return owned(name()); }));
  std::string menu = "gdbus call --session --dest " + name() + " --object-path /MenuBar --method com.canonical.dbusmenu.";
  // Kept outside the wait, so the last reply is there both for the failure message and for the
  // parsing.
  test::CommandResult layout;
  // The menu is exported once its bus connection is up.
  ASSERT_TRUE(pump_until([&] { return (layout = run_serving(menu + "GetLayout 0 'int32 -1' '@as []'")).status == 0; })) << layout.out;

  // Top-level entries in order: (id, {properties}, [])
  std::regex entry(R"(<\((\d+), \{([^}]*)\}, @av \[\]\)>)");
  // The pattern accepts entries with an empty child list. The root has children and does not
  // match, so the count below covers the four menu entries alone.
  std::vector<std::pair<int, std::string>> items;
  for (auto it = std::sregex_iterator(layout.out.begin(), layout.out.end(), entry); it != std::sregex_iterator(); ++it) {
    items.emplace_back(std::stoi((*it)[1]), (*it)[2]);
  }
  ASSERT_EQ(items.size(), 4u) << layout.out;
  EXPECT_NE(items[0].second.find("'label': <'Open Tarvex Didoza'>"), std::string::npos) << items[0].second;
  EXPECT_NE(items[1].second.find("'label': <'www.tarvex.example'>"), std::string::npos) << items[1].second;
  EXPECT_NE(items[2].second.find("'type': <'separator'>"), std::string::npos) << items[2].second;
  EXPECT_NE(items[3].second.find("'label': <'Quit'>"), std::string::npos) << items[3].second;

  // dbusmenu addresses entries by number, so the click uses the number just read from the layout.
  // The tray has to turn it back into the id "quit".
  auto r = run_serving(menu + "Event " + std::to_string(items[3].first) + " clicked '<int32 0>' 0");
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(pump_until([&] { return !menu_events.empty(); }));
  EXPECT_EQ(menu_events, std::vector<std::string>{"quit"});
  EXPECT_TRUE(icon_events.empty());
}

// A program that ends its process as soon as "quit" reaches it: the host's call still gets
// its answer.
TEST_F(SniTrayTest, QuitThatEndsTheProcessStillAnswersTheHost) {
  // Built before the fork, so parent and child agree on the file, although the child has another
  // process id.
  const std::string out = testing::TempDir() + "sni-quit-" + std::to_string(getpid());
  // Clears a leftover, so that finding the file later means this run wrote it.
  std::remove(out.c_str());
  pid_t child = fork();  // no GLib thread runs in this process yet
  if (child == 0) {
    SniTray quitting(
        [](const TrayIconEvent&) {},
        [](const std::string& id) {
          // _Exit ends the process inside the callback, with no destructors or exit handlers to
          // send anything still waiting.
          if (id == "quit") std::_Exit(0);
        },
        [](const std::string&) {});
    // The child has a separate exit code for each step that fails: 2 start, 3 layout, 4 no Quit
    // entry, 5 no quit received.
    if (!quitting.create(program_spec()).ok() || !pump_until([&] { return owned(name()); })) std::_Exit(2);
    std::string menu = "gdbus call --session --dest " + name() + " --object-path /MenuBar --method com.canonical.dbusmenu.";
    test::CommandResult layout;
    if (!pump_until([&] { return (layout = run_serving(menu + "GetLayout 0 'int32 -1' '@as []'")).status == 0; })) {
      std::_Exit(3);
    }
    std::smatch m;
    if (!std::regex_search(layout.out, m, std::regex(R"(<\((\d+), \{[^}]*'label': <'Quit'>[^}]*\}, @av \[\]\)>)"))) std::_Exit(4);
    // gdbus blocks until it is answered, and this process gives the answer, so the command runs
    // beside the pumping thread. The shell it starts outlives the child. Writing to a temporary
    // name and then moving it keeps the parent from reading a half-written answer.
    std::thread([cmd = menu + "Event " + m[1].str() + " clicked '<int32 0>' 0 >" + out + ".tmp 2>&1; mv " + out +
                       ".tmp " + out] { (void)std::system(cmd.c_str()); }).detach();
    // The condition is never met: this serves the bus for up to ten seconds, and the quit callback
    // is expected to end the process within that time.
    pump_until([] { return false; }, std::chrono::seconds(10));
    std::_Exit(5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string answer;
  // The child can be gone before the shell has moved the file into place, so its appearance is
  // awaited too.
  ASSERT_TRUE(pump_until([&] {
    FILE* f = std::fopen(out.c_str(), "r");
    if (!f) return false;
    char buf[256];
    answer.assign(buf, std::fread(buf, 1, sizeof buf, f));
    std::fclose(f);
    return true;
  }));
  EXPECT_EQ(answer, "()\n");
  std::remove(out.c_str());
}

TEST_F(SniTrayTest, RemovedIconLeavesTheBus) {
  ASSERT_TRUE(tray.create(program_spec()).ok());
  ASSERT_TRUE(pump_until([&] { return owned(name()); }));
  // An id in use is refused, and the first icon stays as it was for the removal that follows.
  EXPECT_FALSE(tray.create(program_spec()).ok());
  ASSERT_TRUE(tray.remove("main").ok());
  // The name is given up some time after remove returns, so this is waited for as well.
  EXPECT_TRUE(pump_until([&] { return !owned(name()); }));
  EXPECT_NE(get("Id").status, 0);
  EXPECT_FALSE(tray.remove("main").ok());
  EXPECT_FALSE(tray.update(program_spec()).ok());
}

TEST(SniIcon, PixelsBecomeArgbInNetworkOrder) {
  // Alpha moves from last to first in each pixel: 1 2 3 4 becomes 4 1 2 3.
  auto argb = sni::argb32_big_endian(Image{1, 2, {1, 2, 3, 4, 5, 6, 7, 8}});
  ASSERT_TRUE(argb.ok());
  EXPECT_EQ(argb.value(), (std::vector<std::uint8_t>{4, 1, 2, 3, 8, 5, 6, 7}));
  // 2 x 2 pixels need 16 bytes and there are 4. In the next case the byte count does fit, but an
  // image without pixels is refused too.
  EXPECT_FALSE(sni::argb32_big_endian(Image{2, 2, {1, 2, 3, 4}}).ok());
  EXPECT_FALSE(sni::argb32_big_endian(Image{0, 0, {}}).ok());
}

TEST(SniIcon, UnderscoresInLabelsAreLiteral) {
  // A single underscore in a dbusmenu label marks the access key, so each one is doubled: one
  // becomes two, and two become four.
  EXPECT_EQ(sni::menu_label("a_b__c"), "a__b____c");
  EXPECT_EQ(sni::menu_label("Quit"), "Quit");
}

}  // namespace
}  // namespace tarvex::shell::gtk
