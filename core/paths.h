// The base directory and the fixed paths below it.
//
// The base directory is "/opt/korvane" unless the build chose another
// default (KORVANE_DEFAULT_BASEDIR) or the environment variable
// KORVANE_BASEDIR names one; tests and the local run use the latter so that
// they never touch /opt.
#pragma once

#include <string>

namespace Core {

const std::string &BaseDir();
// BaseDir() + "/" + relative.
std::string BasePath(const std::string &relative);

}  // namespace Core
