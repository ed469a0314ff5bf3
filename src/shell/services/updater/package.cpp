/*
 * Turns the bytes of an update into an installer file on disk and builds the command line that
 * runs it. write_installer judges the form by the leading bytes, then unpacks an installer from a
 * zip or writes the bytes as they are; the path and type it returns steer installer_command_line.
 * Separately, a text file per identifier lists installer folders: note_installer_folder adds one,
 * and remove_noted_installer_folders deletes them and keeps the failures listed for another try.
 */
#include "shell/services/updater/package.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include <archive.h>
#include <archive_entry.h>

#include "shell/paths.hpp"
#include "shell/private_files.hpp"
#include "shell/services/updater/package_files.hpp"

namespace tarvex::shell::updater {
namespace {

constexpr std::uint8_t kCompoundFile[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

bool starts_with(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> magic) {
  return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

// Only s is folded, and only its ASCII letters, so suffix must be given in lower case: "Setup.EXE"
// matches ".exe".
bool ends_with_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = s[s.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// An entry name that could reach outside the folder: absolute, a drive, or a ".." component.
bool unsafe_entry_name(std::string_view name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return true;
  if (name.size() >= 2 && name[1] == ':') return true;
  std::size_t start = 0;
  while (start <= name.size()) {
    auto end = name.find_first_of("/\\", start);
    // Whole components are compared, with either slash as separator: "a/../b" is refused, "a..b"
    // is not.
    auto part = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part == "..") return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

std::string base_name(std::string_view name) {
  auto slash = name.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// The first regular entry that ends in .msi or .exe and passes the name checks is taken. It is
// written under its base name alone: "x/setup.exe" lands as setup.exe.
Result<WrittenInstaller> extract_from_zip(std::span<const std::uint8_t> bytes, const std::string& temp_root) {
  struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
  };
  std::unique_ptr<archive, ArchiveCloser> ar(archive_read_new());
  archive_read_support_format_zip(ar.get());
  if (archive_read_open_memory(ar.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return make_error(std::string("failed to read the update archive: ") + archive_error_string(ar.get()));

  std::optional<std::string> folder;
  archive_entry* entry = nullptr;
  for (;;) {
    int rc = archive_read_next_header(ar.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      const char* why = archive_error_string(ar.get());
      return make_error(std::string("failed to read the update archive: ") + (why ? why : "unknown error"));
    }
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    const char* raw = archive_entry_pathname(entry);
    if (!raw) continue;
    std::string_view name(raw);
    bool is_msi = ends_with_ci(name, ".msi");
    if (!is_msi && !ends_with_ci(name, ".exe")) continue;
    if (unsafe_entry_name(name)) continue;
    std::string base = base_name(name);
    if (base.empty() || base == "." || base == "..") continue;

    // Made only once an entry qualifies, so an archive without an installer creates no folder.
    if (!folder) {
      auto made = files::make_folder(temp_root);
      if (!made) return made.error();
      folder = made.value();
    }
    std::string path = *folder + "/" + base;
    archive* a = ar.get();
    auto held = files::write_new_file(path, !is_msi, [a](auto& write_all) -> Status {
      char buf[1 << 16];
      for (;;) {
        // Passes the entry on in blocks of up to 65536 bytes, so the unpacked installer is not
        // held in memory whole. 0 marks the end of the entry, a negative number an error.
        la_ssize_t n = archive_read_data(a, buf, sizeof buf);
        if (n == 0) return ok_status();
        if (n < 0) {
          const char* why = archive_error_string(a);
          return make_error(std::string("failed to extract the installer: ") + (why ? why : "unknown error"));
        }
        if (!write_all(buf, static_cast<std::size_t>(n))) return make_error("");
      }
    });
    if (!held) return held.error();
    return WrittenInstaller{*folder, path, is_msi ? InstallerType::Msi : InstallerType::Nsis, std::move(held).value()};
  }
  if (folder) files::remove_folder(*folder);
  return make_error("the update archive holds no installer (an entry ending in .exe or .msi)");
}

}  // namespace

// Looks at nothing but the first bytes: whatever starts with MZ counts as Nsis. The patterns
// differ in their first byte, so the order of the tests does not matter, and input shorter than a
// pattern does not match it.
Result<PackageForm> detect_package_form(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kZip[] = {'P', 'K', 3, 4};
  static constexpr std::uint8_t kMz[] = {'M', 'Z'};
  if (starts_with(bytes, kZip)) return PackageForm::Zip;
  if (starts_with(bytes, kMz)) return PackageForm::Nsis;
  if (starts_with(bytes, kCompoundFile)) return PackageForm::Msi;
  return make_error(std::string(kInvalidFormat));
}

Result<WrittenInstaller> write_installer(std::span<const std::uint8_t> bytes, const std::string& temp_root) {
  // Settled before a folder is made, so bytes of an unknown form leave nothing on disk.
  auto form = detect_package_form(bytes);
  if (!form) return form.error();
  if (form.value() == PackageForm::Zip) return extract_from_zip(bytes, temp_root);

  auto folder = files::make_folder(temp_root);
  if (!folder) return folder.error();
  bool msi = form.value() == PackageForm::Msi;
  std::string path = folder.value() + (msi ? "/installer.msi" : "/installer.exe");
  auto held = files::write_new_file(path, !msi, [&](auto& write_all) -> Status {
    return write_all(bytes.data(), bytes.size()) ? ok_status() : make_error("");
  });
  if (!held) {
    files::remove_folder(folder.value());
    return held.error();
  }
  return WrittenInstaller{folder.value(), path, msi ? InstallerType::Msi : InstallerType::Nsis, std::move(held).value()};
}

// Case matters. These are the texts installer_command_line compares with; another one would add no
// mode switch there, yet would count as "not basicUi" for /R.
bool valid_install_mode(std::string_view mode) { return mode == "basicUi" || mode == "quiet" || mode == "passive"; }

std::string quote_windows_arg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');  // before the closing quote
  out.push_back('"');
  return out;
}

// Packs the arguments into one token without spaces. The arguments a b and c are first quoted as
// "a b" c and then become %22a%20b%22%20c. The percent sign is encoded as well, so a literal %20
// turns into %2520 and stays distinct from a space. No arguments give an empty token, which the
// caller leaves out.
std::string nsis_program_args(const std::vector<std::string>& program_args) {
  static const char* hex = "0123456789ABCDEF";
  std::string token;
  for (std::size_t i = 0; i < program_args.size(); ++i) {
    std::string quoted = (i ? " " : "") + quote_windows_arg(program_args[i]);
    for (unsigned char c : quoted) {
      if (c < 0x20 || c == ' ' || c == '"' || c == '/' || c == '%' || c == 0x7f) {
        token += '%';
        token += hex[c >> 4];
        token += hex[c & 15];
      } else {
        token += static_cast<char>(c);
      }
    }
  }
  return token;
}

std::vector<std::string> installer_command_line(const WrittenInstaller& installer, const InstallerOptions& options,
                                                const std::vector<std::string>& program_args,
                                                const std::optional<std::string>& systemroot) {
  std::vector<std::string> argv;
  if (installer.type == InstallerType::Nsis) {
    argv.push_back(installer.path);
    if (options.mode == "quiet") argv.emplace_back("/S");
    if (options.mode == "passive") argv.emplace_back("/P");
    argv.emplace_back("/UPDATE");
    if (options.relaunch) {
      if (options.mode != "basicUi") argv.emplace_back("/R");
      argv.emplace_back("/ARGS");
      // One token that NSIS cannot read as its own /S, /NCRC or /D= (it scans the whole line):
      // the quoted command-line text with %XX for spaces, quotation marks, slashes and '%'.
      if (auto token = nsis_program_args(program_args); !token.empty()) argv.push_back(std::move(token));
    }
    argv.insert(argv.end(), options.installer_args.begin(), options.installer_args.end());
    return argv;
  }

  // Without a system root only the bare name is given, and finding the program is left to whatever
  // starts it.
  argv.push_back(systemroot ? *systemroot + "/System32/msiexec.exe" : std::string("msiexec.exe"));
  argv.emplace_back("/i");
  argv.push_back(installer.path);
  if (options.mode == "basicUi") argv.emplace_back("/qb+");
  if (options.mode == "quiet") argv.emplace_back("/quiet");
  if (options.mode == "passive") argv.emplace_back("/passive");
  argv.emplace_back("/promptrestart");
  argv.insert(argv.end(), options.installer_args.begin(), options.installer_args.end());
  if (options.relaunch) {
    argv.emplace_back("AUTOLAUNCHAPP=True");
    // Each argument quoted for the command-line parser, then every quotation mark doubled as
    // msiexec reads a quoted property value: no argument can end the value or add another.
    std::string joined;
    for (const auto& a : program_args) {
      // A quoted argument is at least two characters long even when empty, so an empty joined can
      // only mean the first argument.
      if (!joined.empty()) joined.push_back(' ');
      joined += quote_windows_arg(a);
    }
    std::string escaped;
    for (char c : joined) {
      // The single argument a b is "a b" in joined and ends up as LAUNCHAPPARGS="""a b""".
      escaped.push_back(c);
      if (c == '"') escaped.push_back('"');
    }
    argv.push_back("LAUNCHAPPARGS=\"" + escaped + "\"");
  }
  return argv;
}

namespace {

std::optional<std::filesystem::path> installer_note(const std::string& identifier) {
  auto data = paths::local_data_dir();
  // An empty identifier would drop out of the path and put the note straight into the shared data
  // folder.
  if (identifier.empty() || !data) return std::nullopt;
  return data.value() / identifier / "installer-folders";
}

std::vector<std::string> noted_folders(const std::filesystem::path& note) {
  std::ifstream in(note, std::ios::binary);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

void write_note(const std::filesystem::path& note, const std::vector<std::string>& folders) {
  std::error_code ec;
  // An empty list deletes the note, so no empty file stays behind. Failures here and below are not
  // reported to the caller.
  if (folders.empty()) {
    std::filesystem::remove(note, ec);
    return;
  }
  if (private_files::create_folders(note.parent_path())) return;
  std::ofstream out(note, std::ios::binary | std::ios::trunc);
  for (const auto& f : folders) out << f << "\n";
}

}  // namespace

void note_installer_folder(const std::string& identifier, const std::string& folder) {
  auto note = installer_note(identifier);
  if (!note) return;
  // The earlier entries are read back first because write_note replaces the whole file; folders
  // still waiting for removal stay listed.
  auto folders = noted_folders(*note);
  folders.push_back(folder);
  write_note(*note, folders);
}

void remove_noted_installer_folders(const std::string& identifier) {
  auto note = installer_note(identifier);
  if (!note) return;
  std::vector<std::string> kept;
  for (const auto& folder : noted_folders(*note)) {
    // The bytes are taken as UTF-8. Built from a plain string, the path would go through the code
    // page on Windows.
    std::filesystem::path path(std::u8string(folder.begin(), folder.end()));
    // Only a folder that an update made; a note naming anything else is dropped unheeded.
    if (path.filename().u8string().rfind(u8"tarvex-update-", 0) != 0) continue;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    // A folder that is already gone is no error for remove_all and drops off the list; one that
    // could not be deleted, for example with a file in use, is kept for the next call.
    if (ec) kept.push_back(folder);
  }
  write_note(*note, kept);
}

}  // namespace tarvex::shell::updater
