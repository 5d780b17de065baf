// Resolution of the base directory, once per process.
#include "paths.h"

#include <cstdlib>

#ifndef KORVANE_DEFAULT_BASEDIR
#define KORVANE_DEFAULT_BASEDIR "/opt/korvane"
#endif

namespace Core {

const std::string &BaseDir() {
    // Computed once, on the first call; trailing slashes are trimmed but a lone "/" is kept, e.g.
    // "/srv/k//" becomes "/srv/k".
    static const std::string dir = [] {
        const char *env = getenv("KORVANE_BASEDIR");
        std::string d = (env && *env) ? env : KORVANE_DEFAULT_BASEDIR;
        while (d.size() > 1 && d.back() == '/') d.pop_back();
        return d;
    }();
    return dir;
}

std::string BasePath(const std::string &relative) { return BaseDir() + "/" + relative; }

}  // namespace Core
