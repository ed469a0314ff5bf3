#pragma once
// Paths into the clone and the build, defined for each test program in a file that CMake
// generates (tarvex_build_paths in tests/CMakeLists.txt). A program defines only the ones it uses.
namespace tarvex::build_paths {

extern const char* const https_host_script;   // tests/updater/https_host.py
extern const char* const set_installer_kind;  // packaging/windows/set_installer_kind.py
extern const char* const release_script;      // scripts/release
extern const char* const install_process;     // the install step's program
extern const char* const test_program;        // the program a single-instance test starts
extern const char* const icon_dir;            // the program's icons
extern const char* const test_setup_new;      // Windows: test setups, as wine paths
extern const char* const test_setup_old;
extern const char* const update_state;        // Windows: the update host fixture's folder

}  // namespace tarvex::build_paths
