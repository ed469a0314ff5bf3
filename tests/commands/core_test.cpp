// plugin:app, event, image, resources and path.
#include <png.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fixture.hpp"
#include "shell/image.hpp"
#include "shell/services/core/core_commands.hpp"
#include "support/temp_env.hpp"
#include "support/build_paths.hpp"

namespace tarvex::testkit {
namespace {

using App = CommandsTest;
using Event = CommandsTest;
using Image = CommandsTest;
using Path = CommandsTest;

// The whole file as bytes, read in binary mode. A file that can't be opened gives an empty vector,
// so a wrong icon path shows up later as a decoding failure and not here.
std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string icon(const char* name) { return std::string(build_paths::icon_dir) + "/" + name; }

TEST_F(App, AnswersWhatTheProgramIs) {
  EXPECT_EQ(ok("plugin:app|version"), "1.0.0");
  EXPECT_EQ(ok("plugin:app|name"), "Tarvex Didoza");
  EXPECT_EQ(ok("plugin:app|identifier"), "com.tarvexcompany.vision");
  EXPECT_EQ(ok("plugin:app|shell_version"), std::string(shell::kShellVersion));
  EXPECT_EQ(ok("plugin:app|supports_multiple_windows"), true);
  EXPECT_EQ(ok("plugin:app|bundle_type"), nullptr);
  // The command is known and admitted, so the reply is the handler's own text, neither the ACL
  // error nor "not found".
  EXPECT_NE(error("plugin:app|register_listener", {{"event", "back-button"}, {"handler", 4}})
                .find("does not apply on this platform"),
            std::string::npos);
}

TEST_F(Event, ListenersInPagesReceiveEmits) {
  // The handler is the number of the page's callback, which the script must name; the returned id
  // is what unlisten needs further down.
  auto id = ok("plugin:event|listen", {{"event", "camera-state"}, {"target", {{"kind", "Any"}}}, {"handler", 17}});
  ASSERT_TRUE(id.is_number());
  ok("plugin:event|emit", {{"event", "camera-state"}, {"payload", {{"gate", 3}}}});
  auto evals = backend().records("webview.eval");
  ASSERT_EQ(evals.size(), 1u);
  EXPECT_EQ(evals[0].target, "main");
  std::string script = evals[0].detail["script"];
  EXPECT_NE(script.find("runCallback(17,"), std::string::npos) << script;
  // The event object is looked for as dumped text, so the script has to embed it compact and with
  // its keys in the order dump() gives them.
  EXPECT_NE(script.find(json{{"event", "camera-state"}, {"id", id}, {"payload", {{"gate", 3}}}}.dump()),
            std::string::npos)
      << script;

  // emit_to reaches listeners of that label only.
  ok("plugin:event|listen", {{"event", "only-main"}, {"target", {{"kind", "WebviewWindow"}, {"label", "main"}}}, {"handler", 18}});
  // A target may be a plain label or an object with a kind. No listener was registered for this
  // label, so the count stays at 1; the object naming main then brings it to 2.
  ok("plugin:event|emit_to", {{"target", "settings"}, {"event", "only-main"}, {"payload", 1}});
  EXPECT_EQ(count("webview.eval"), 1u);
  ok("plugin:event|emit_to", {{"target", {{"kind", "WebviewWindow"}, {"label", "main"}}}, {"event", "only-main"}, {"payload", 2}});
  EXPECT_EQ(count("webview.eval"), 2u);

  // Once camera-state is unlistened, the remaining listener waits for another event name, so this
  // emit runs no script and the count stays at 2.
  ok("plugin:event|unlisten", {{"event", "camera-state"}, {"eventId", id}});
  ok("plugin:event|emit", {{"event", "camera-state"}, {"payload", nullptr}});
  EXPECT_EQ(count("webview.eval"), 2u);
  EXPECT_NE(error("plugin:event|emit", {{"event", "bad name!"}}).find("Event name must include only"), std::string::npos);
}

TEST_F(Image, ImagesAsResources) {
  // Two pixels by one row at four bytes per pixel make the 8 bytes passed here; the 3 bytes sent
  // below miss that product and are refused.
  auto rid = ok("plugin:image|new", {{"rgba", json::array({1, 2, 3, 4, 5, 6, 7, 8})}, {"width", 2}, {"height", 1}});
  EXPECT_EQ(ok("plugin:image|size", {{"rid", rid}}), (json{{"width", 2}, {"height", 1}}));
  EXPECT_EQ(ok("plugin:image|rgba", {{"rid", rid}}), json::array({1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_NE(error("plugin:image|new", {{"rgba", json::array({1, 2, 3})}, {"width", 2}, {"height", 1}}).find("width * height * 4"),
            std::string::npos);

  auto png = ok("plugin:image|from_bytes", {{"bytes", read_file(icon("16x16.png"))}});
  EXPECT_EQ(ok("plugin:image|size", {{"rid", png}}), (json{{"width", 16}, {"height", 16}}));
  // The page's answer is compared with a direct decode of the same file, so the expected size
  // isn't tied to the exact contents of the icon.
  auto ico = ok("plugin:image|from_bytes", {{"bytes", read_file(icon("icon.ico"))}});
  auto ico_size = ok("plugin:image|size", {{"rid", ico}});
  auto direct = shell::decode_image(read_file(icon("icon.ico")));
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(ico_size, (json{{"width", direct.value().width}, {"height", direct.value().height}}));
  EXPECT_GE(direct.value().width, 32u);  // the largest entry

  EXPECT_NE(error("plugin:image|from_bytes", {{"bytes", json::array({1, 2, 3})}}).find("unsupported image format"),
            std::string::npos);

  // Closing drops the resource, so the same rid fails from here on: the size command no longer
  // finds an image under it, and a second close is an error too.
  ok("plugin:resources|close", {{"rid", rid}});
  EXPECT_NE(error("plugin:image|size", {{"rid", rid}}).find("is not an image"), std::string::npos);
  EXPECT_NE(error("plugin:resources|close", {{"rid", rid}}).find("is invalid"), std::string::npos);
}

TEST_F(Image, PagesReadImagesOnlyFromTheProgramsFolders) {
  namespace fs = std::filesystem;
  TempEnv env;
  const std::string id = "com.tarvexcompany.vision";
  // The same 16 x 16 picture goes to each place, so a difference in the answers comes from the
  // location. Parent folders are made first because copy_file doesn't create them.
  auto place = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    fs::copy_file(icon("16x16.png"), p, fs::copy_options::overwrite_existing);
    return p.string();
  };
  // The folder of the running test binary, with symlinks resolved, is what counts as the program's
  // resource folder here.
  auto exe_dir = fs::canonical("/proc/self/exe").parent_path();
  const std::string own_data = place(env.data() / id / "icons" / "cam.png");
  const std::string own_cache = place(env.root() / "cache" / id / "cam.png");
  // The process id keeps test processes that run from the same folder at once from overwriting or
  // removing one another's file.
  const std::string own_resource = place(exe_dir / ("page-image-" + std::to_string(::getpid()) + ".png"));
  const std::string home = place(env.root() / "home" / "secret.png");
  const std::string config = place(env.config() / id / "cam.png");
  // This folder's name starts with the program's identifier, so a check that compared paths as
  // plain string prefixes would let it through.
  const std::string other_app = place(env.data() / (id + "-other") / "cam.png");
  // The link sits in an allowed folder but points outside it, so the check has to judge the
  // resolved path. The folder exists by now because own_data was placed in it.
  fs::create_symlink(home, env.data() / id / "link.png");
  struct Case {
    std::string path;
    bool loads;
  };
  const Case cases[] = {
      {own_data, true},
      {own_cache, true},
      {own_resource, true},
      {home, false},
      {config, false},
      {other_app, false},
      {(env.data() / id / "link.png").string(), false},                 // a link out of the folder
      {(env.data() / id / ".." / ".." / "home" / "secret.png").string(), false},  // climbing out
      {(env.data() / id / "missing.png").string(), false},
      {"/etc/passwd", false},
  };
  for (const auto& c : cases) {
    auto r = call("plugin:image|from_path", {{"path", c.path}});
    EXPECT_EQ(r.ok, c.loads) << c.path << ": " << r.error;
    if (c.loads) {
      EXPECT_EQ(ok("plugin:image|size", {{"rid", r.value}}), (json{{"width", 16}, {"height", 16}}));
    } else {
      EXPECT_EQ(r.error, "no image file at " + c.path);  // the same answer as a missing file
    }
  }
  // This copy lies beside the binary, outside the temporary tree, so it is removed by hand.
  fs::remove(own_resource);
}

// A 2 x 2 ICO whose entry is a 32-bit bitmap, and one of 24 bits with a transparency mask.
std::vector<std::uint8_t> bmp_ico(int bpp) {
  // The 40-byte bitmap header starts as zeros, so fields not set below, such as the compression,
  // read as 0, which means uncompressed.
  std::vector<std::uint8_t> dib(40, 0);
  // Writes v from byte `at` on, lowest byte first, as BMP and ICO files store numbers: 40 becomes
  // the bytes 40, 0, 0, 0.
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) dib[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
  };
  put32(0, 40);
  put32(4, 2);
  // An ICO's bitmap counts its colour rows and its mask rows together: 2 + 2 = 4.
  put32(8, 4);  // doubled height
  dib[12] = 1;
  dib[14] = static_cast<std::uint8_t>(bpp);
  // Bottom-up rows: row 0 of the file is the image's last row.
  const std::uint8_t bottom[2][4] = {{255, 0, 0, 255}, {0, 255, 0, 128}};  // B,G,R,A
  // The second pixel has alpha 0 and is also the one the mask marks, so it must come out
  // transparent at both depths.
  const std::uint8_t top[2][4] = {{0, 0, 255, 255}, {10, 20, 30, 0}};
  for (const auto* row : {bottom, top}) {
    // At 24 bits the alpha byte is left out and a row is 2 x 3 = 6 bytes, padded with two zeros to
    // a multiple of 4. At 32 bits a row is 8 bytes and needs no padding.
    for (int x = 0; x < 2; ++x)
      for (int c = 0; c < bpp / 8; ++c) dib.push_back(row[x][c]);
    while ((dib.size() - 40) % 4) dib.push_back(0);
  }
  // AND mask rows (bottom-up), 4 bytes each: the top-right pixel is transparent.
  for (std::uint8_t bits : {std::uint8_t{0x00}, std::uint8_t{0x40}}) {
    // The highest bit is the leftmost pixel, so 0x40 (binary 0100 0000) marks x = 1. The three
    // zeros after it fill the mask row to 4 bytes.
    dib.push_back(bits);
    dib.insert(dib.end(), 3, 0);
  }
  // The 6-byte ICO header (reserved, type 1, one image), then the first 8 bytes of the entry: 2 x
  // 2 pixels, one plane and the bit depth.
  std::vector<std::uint8_t> ico = {0, 0, 1, 0, 1, 0, 2, 2, 0, 0, 1, 0, static_cast<std::uint8_t>(bpp), 0};
  // The bitmap begins after the 6-byte header and one 16-byte entry: 6 + 16 = 22. Its size is 40 +
  // 16 + 8 = 64 at both depths, since the padded 24-bit rows are as long as the 32-bit ones.
  std::uint32_t size = static_cast<std::uint32_t>(dib.size()), offset = 22;
  for (int k = 0; k < 4; ++k) ico.push_back(static_cast<std::uint8_t>(size >> (8 * k)));
  for (int k = 0; k < 4; ++k) ico.push_back(static_cast<std::uint8_t>(offset >> (8 * k)));
  ico.insert(ico.end(), dib.begin(), dib.end());
  return ico;
}

TEST(ImageDecode, BitmapIcoEntries) {
  auto rgba32 = shell::decode_image(bmp_ico(32));
  ASSERT_TRUE(rgba32.ok()) << rgba32.error().message;
  // Decoded pixels run top row first in R,G,B,A order, so the file's second row leads and B and R
  // change places: 10,20,30,0 becomes 30,20,10,0. The last pixel keeps its alpha of 128 from the
  // bitmap.
  EXPECT_EQ(rgba32.value().rgba, (std::vector<std::uint8_t>{255, 0, 0, 255, 30, 20, 10, 0, 0, 0, 255, 255, 0, 255, 0, 128}));
  auto rgb24 = shell::decode_image(bmp_ico(24));
  ASSERT_TRUE(rgb24.ok()) << rgb24.error().message;
  // Without an alpha channel the mask decides: the top-right pixel gets 0 and the others 255, so
  // the last pixel is opaque this time.
  EXPECT_EQ(rgb24.value().rgba, (std::vector<std::uint8_t>{255, 0, 0, 255, 30, 20, 10, 0, 0, 0, 255, 255, 0, 255, 0, 255}));
  auto truncated = bmp_ico(32);
  // Forty bytes leave 40 - 22 = 18 bytes of the bitmap, less than its own 40-byte header.
  truncated.resize(40);
  EXPECT_FALSE(shell::decode_image(truncated).ok());
}

// A grey PNG of any size, written row by row: a few kilobytes however many pixels it holds.
std::vector<std::uint8_t> flat_png(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng hands its output to this callback in pieces. A lambda passed as a C function pointer
  // can't capture, so the vector travels as the io pointer and is fetched back inside.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        auto* o = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
        o->insert(o->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // One grey byte per pixel makes a row `width` bytes long. The same row is written for each y,
  // which is why the file compresses so well.
  std::vector<std::uint8_t> row(width, 0x80);
  for (std::uint32_t y = 0; y < height; ++y) png_write_row(png, row.data());
  // Writes the end of the file; `out` doesn't hold a complete PNG before this returns.
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// An ICO whose one bitmap entry says it is `width` x `height`, without its pixels.
std::vector<std::uint8_t> bitmap_header_ico(std::uint32_t width, std::uint32_t height) {
  // The entry's one-byte width and height can't hold a size such as 4097 and stay 0; the real ones
  // stand in the bitmap header. The last eight bytes announce 40 bytes of data at offset 22.
  std::vector<std::uint8_t> ico = {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0, 32, 0, 40, 0, 0, 0, 22, 0, 0, 0};
  std::vector<std::uint8_t> dib(40, 0);
  for (int k = 0; k < 4; ++k) {
    dib[k] = static_cast<std::uint8_t>(40u >> (8 * k));
    dib[4 + k] = static_cast<std::uint8_t>(width >> (8 * k));
    // Doubled for the mask rows: a height of 4096 is stored as 8192, and the decoder has to halve
    // it to report 4096 in its error.
    dib[8 + k] = static_cast<std::uint8_t>((height * 2) >> (8 * k));
  }
  dib[12] = 1;
  dib[14] = 32;
  ico.insert(ico.end(), dib.begin(), dib.end());
  return ico;
}

// A file of a few kilobytes must not decode to a gigabyte: the size is read from the header,
// before any pixel.
TEST(ImageDecode, PixelBoundIsCheckedFromTheHeader) {
  // 4097 x 4096 is 16781312, one column of 4096 pixels more than 4096 x 4096 = 16777216.
  const std::string over = "the image is 4097 x 4096 pixels, more than the bound of 16777216 pixels (64 MiB of RGBA)";
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string error;  // empty: decoded
  };
  // The last case is 62 bytes long and has no pixels, so getting the size error and not one about
  // missing data shows that the bound is checked first.
  const Case cases[] = {
      {"PNG at the bound", flat_png(4096, 4096), ""},
      {"PNG one column over", flat_png(4097, 4096), over},
      {"ICO bitmap one column over, no pixels", bitmap_header_ico(4097, 4096), over},
  };
  for (const auto& c : cases) {
    auto image = shell::decode_image(c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(image.ok()) << c.name << ": " << image.error().message;
      EXPECT_EQ(image.value().rgba.size(), std::size_t(4096) * 4096 * 4) << c.name;
    } else {
      ASSERT_FALSE(image.ok()) << c.name;
      EXPECT_EQ(image.error().message, c.error) << c.name;
      EXPECT_LT(c.bytes.size(), 64u << 10) << c.name;
    }
  }
}

TEST_F(Image, APageHoldsABoundedNumberOfImages) {
  // Four bytes don't fit these dimensions either, yet the expected text is the pixel bound's, so
  // that check must come before the one on the array's length.
  EXPECT_EQ(error("plugin:image|new", {{"rgba", json::array({1, 2, 3, 4})}, {"width", 4097}, {"height", 4096}}),
            "the image is 4097 x 4096 pixels, more than the bound of 16777216 pixels (64 MiB of RGBA)");
  std::vector<json> rids;
  for (std::size_t n = 0; n < shell::kMaxPageImages; ++n)
    rids.push_back(ok("plugin:image|new", {{"rgba", json::array({1, 2, 3, 4})}, {"width", 1}, {"height", 1}}));
  // The text spells out 256 while the loop uses kMaxPageImages, so a change to the constant needs
  // this line changed too.
  const std::string full = "the page holds 256 images already, the bound of images a page may hold; close one first";
  EXPECT_EQ(error("plugin:image|new", {{"rgba", json::array({1, 2, 3, 4})}, {"width", 1}, {"height", 1}}), full);
  // Decoded files and raw pixels count against the same limit, and closing an image makes room for
  // the next.
  EXPECT_EQ(error("plugin:image|from_bytes", {{"bytes", read_file(icon("16x16.png"))}}), full);
  ok("plugin:resources|close", {{"rid", rids.back()}});
  ok("plugin:image|from_bytes", {{"bytes", read_file(icon("16x16.png"))}});
}

TEST_F(Image, APageHoldsABoundedSizeOfImages) {
  const json big = flat_png(4096, 4096);  // 64 MiB once decoded
  // Two of these make 128 MiB, which is still accepted: the bound may be reached but not passed.
  auto first = ok("plugin:image|from_bytes", {{"bytes", big}});
  ok("plugin:image|from_bytes", {{"bytes", big}});
  const std::string full =
      "the page's images would hold more than 128 MiB of pixels, the bound of image bytes a page may hold; close one first";
  EXPECT_EQ(error("plugin:image|from_bytes", {{"bytes", big}}), full);
  // With the budget used up, even a single pixel of four bytes is refused. Closing one large image
  // gives back 64 MiB.
  EXPECT_EQ(error("plugin:image|new", {{"rgba", json::array({1, 2, 3, 4})}, {"width", 1}, {"height", 1}}), full);
  ok("plugin:resources|close", {{"rid", first}});
  ok("plugin:image|new", {{"rgba", json::array({1, 2, 3, 4})}, {"width", 1}, {"height", 1}});
}

// Menu item and tray icons keep decoded images too: they count in the same budget, for as long
// as the item or the tray keeps them.
TEST_F(Image, MenuAndTrayIconsCountInThePagesImages) {
  const json big = flat_png(4096, 4096);  // 64 MiB once decoded
  const std::string full =
      "the page's images would hold more than 128 MiB of pixels, the bound of image bytes a page may hold; close one first";
  // This image and the item's icon, 64 MiB apiece, use up the budget. `bare` and the tray have no
  // icon yet and cost nothing, which makes them targets for the refused calls.
  auto image = ok("plugin:image|from_bytes", {{"bytes", big}});
  auto item = ok("plugin:menu|new", {{"kind", "Icon"}, {"options", {{"text", "Cameras"}, {"icon", big}}}});
  auto bare = ok("plugin:menu|new", {{"kind", "Icon"}, {"options", {{"text", "Doors"}}}});
  auto tray = ok("plugin:tray|new", {{"options", {{"id", "cams"}}}});
  struct Case {
    const char* command;
    json args;
  };
  // An icon can come in with a new object, on an entry nested in a new menu, or as a replacement;
  // these routes must share one budget and one error text.
  const Case over[] = {
      {"plugin:image|from_bytes", {{"bytes", big}}},
      {"plugin:menu|new", {{"kind", "Icon"}, {"options", {{"icon", big}}}}},
      {"plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", json::array({{{"text", "A"}, {"icon", big}}})}}}}},
      {"plugin:menu|set_icon", {{"rid", bare[0]}, {"kind", "Icon"}, {"icon", big}}},
      {"plugin:tray|new", {{"options", {{"id", "doors"}, {"icon", big}}}}},
      {"plugin:tray|set_icon", {{"rid", tray[0]}, {"icon", big}}},
      {"plugin:tray|set_icon_with_as_template", {{"rid", tray[0]}, {"icon", big}, {"asTemplate", false}}},
  };
  for (const auto& c : over) EXPECT_EQ(error(c.command, c.args), full) << c.command;
  // The refused tray|new must not leave a tray without its icon behind.
  EXPECT_FALSE(backend().tray("doors").has_value());
  // An icon in place of the item's own is no more than the page held.
  ok("plugin:menu|set_icon", {{"rid", item[0]}, {"kind", "Icon"}, {"icon", big}});
  // What the item gives up goes back to the page, and the tray's icon counts while it shows.
  ok("plugin:menu|set_icon", {{"rid", item[0]}, {"kind", "Icon"}, {"icon", nullptr}});
  // The item's icon was cleared just above, so its 64 MiB are free for the tray. Setting the
  // tray's icon again replaces the first one, and the total stays at 128 MiB.
  ok("plugin:tray|set_icon", {{"rid", tray[0]}, {"icon", big}});
  ok("plugin:tray|set_icon", {{"rid", tray[0]}, {"icon", big}});
  EXPECT_EQ(error("plugin:menu|set_icon", {{"rid", bare[0]}, {"kind", "Icon"}, {"icon", big}}), full);
  // Removing the tray frees its icon's share, which `bare` then takes; closing `image` frees room
  // for the new tray. At the end bare's icon and the tray's fill the budget again.
  ok("plugin:tray|remove_by_id", {{"id", "cams"}});
  ok("plugin:menu|set_icon", {{"rid", bare[0]}, {"kind", "Icon"}, {"icon", big}});
  ok("plugin:resources|close", {{"rid", image}});
  ok("plugin:tray|new", {{"options", {{"id", "doors"}, {"icon", big}}}});
  EXPECT_EQ(error("plugin:image|from_bytes", {{"bytes", big}}), full);
}

TEST_F(Path, PureFunctions) {
  struct Case {
    const char* command;
    json args;
    json answer;
  };
  // join treats a later part that begins with a slash as relative, giving a/b, while resolve
  // starts over from it: /x and y are dropped at /z.
  const Case cases[] = {
      {"normalize", {{"path", "/a/b/../c/./d/"}}, "/a/c/d"},
      {"normalize", {{"path", ""}}, "."},
      {"join", {{"paths", {"/a", "b/", "../c", "d.txt"}}}, "/a/c/d.txt"},
      {"join", {{"paths", {"a", "/b"}}}, "a/b"},
      {"resolve", {{"paths", {"/x", "y", "/z", "w"}}}, "/z/w"},
      {"dirname", {{"path", "/a/b/c.txt"}}, "/a/b"},
      {"basename", {{"path", "/a/b/c.txt"}}, "c.txt"},
      {"basename", {{"path", "/a/b/c.txt"}, {"ext", ".txt"}}, "c"},
      {"extname", {{"path", "/a/b/c.tar.gz"}}, "gz"},
      {"is_absolute", {{"path", "/a"}}, true},
      {"is_absolute", {{"path", "a/b"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ok(std::string("plugin:path|") + c.command, c.args), c.answer) << c.command;
  EXPECT_NE(error("plugin:path|extname", {{"path", "/a/b"}}).find("no extension"), std::string::npos);
  EXPECT_NE(error("plugin:path|dirname", {{"path", "/"}}).find("no parent"), std::string::npos);
  // No part here is absolute, so the current directory goes in front.
  auto resolved = ok("plugin:path|resolve", {{"paths", {"rel"}}}).get<std::string>();
  EXPECT_EQ(resolved, (std::filesystem::current_path() / "rel").string());
}

TEST_F(Path, BaseDirectories) {
  TempEnv env;
  const std::string id = "com.tarvexcompany.vision";
  EXPECT_EQ(ok("plugin:path|resolve_directory", {{"directory", 13}}), (env.config() / id).string());  // AppConfig
  EXPECT_EQ(ok("plugin:path|resolve_directory", {{"directory", "AppLog"}}), (env.data() / id / "logs").string());
  // A directory may be given by number or by name, and the optional path is appended and
  // normalised: x/../y.json ends as y.json.
  EXPECT_EQ(ok("plugin:path|resolve_directory", {{"directory", 14}, {"path", "x/../y.json"}}),
            (env.data() / id / "y.json").string());
  EXPECT_EQ(ok("plugin:path|resolve_directory", {{"directory", 21}}), (env.root() / "home").string());
  // Directory 7 fails until user-dirs.dirs names it. The same shell answers it below, so the
  // earlier failure must not be remembered.
  EXPECT_NE(error("plugin:path|resolve_directory", {{"directory", 7}}).find("not configured"), std::string::npos);
  std::filesystem::create_directories(env.config());
  // The temporary stream closes at the end of the statement, so the line is written before the
  // next call needs it. $HOME stands unexpanded in the file; the answer must hold the real home
  // folder.
  std::ofstream(env.config() / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
  EXPECT_EQ(ok("plugin:path|resolve_directory", {{"directory", 7}}), (env.root() / "home" / "Fetched").string());
  EXPECT_NE(error("plugin:path|resolve_directory", {{"directory", 99}}).find("unknown base directory"), std::string::npos);
}

}  // namespace
}  // namespace tarvex::testkit
