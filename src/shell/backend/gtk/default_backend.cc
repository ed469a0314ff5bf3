/*
 * Selects the GTK implementation as the desktop backend handed to the shell.
 */
#include <memory>
#include "shell/backend.hpp"
#include "shell/builder.hpp"
#include "shell/backend/gtk/gtk_backend.hpp"

namespace tarvex::shell {
std::unique_ptr<Backend> make_default_backend() { return gtk::make_gtk_backend(); }
}  // namespace tarvex::shell
