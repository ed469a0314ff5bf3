// Desktop backend on GTK3 + WebKitGTK 4.1.
#pragma once

#include <memory>

#include "shell/backend.hpp"

namespace tarvex::shell::gtk {

std::unique_ptr<Backend> make_gtk_backend();

}  // namespace tarvex::shell::gtk
