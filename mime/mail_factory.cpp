// Core::Utils::CreateMailInstance: a new, empty Mail for plugins, which own
// it and destroy it through the Korvane::Mail interface.
#include "../core/utils.h"
#include "mail.h"

namespace Core {

Korvane::Mail *Utils::CreateMailInstance() { return new ::Mail(); }

}  // namespace Core
