// Out-of-line destructors: they anchor each interface's virtual table in
// the executable, so plugins resolve them against the program.
#include "korvane.h"

namespace Korvane {
Config::~Config() = default;
MySQL_Result::~MySQL_Result() = default;
MySQL_DB::~MySQL_DB() = default;
Mail::~Mail() = default;
MSGQueue::~MSGQueue() = default;
Utils::~Utils() = default;
Plugin::~Plugin() = default;
}  // namespace Korvane
