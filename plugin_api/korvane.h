// Everything a plugin compiles against.
#pragma once

#include "config.h"
#include "mail.h"
#include "msgqueue.h"
#include "mysql.h"
#include "plugin.h"
#include "utils.h"
