// ServerEnv: a database and a base directory configured for it.
#include "server_env.h"

namespace krvtest {

// db is declared before base, so its socket and credentials exist before WriteConfig reads them.
ServerEnv::ServerEnv(const std::string &suite, const std::vector<std::string> &extraConfig)
    : db(suite) {
    WriteConfig(extraConfig);
}

std::vector<std::string> ServerEnv::DatabaseLines() const {
    return {"mysql_host=localhost", "mysql_sock=" + db.socket, "mysql_user=" + db.user,
            "mysql_pass=" + db.password, "mysql_db=" + db.name};
}

void ServerEnv::WriteConfig(const std::vector<std::string> &extra) const {
    std::vector<std::string> lines = DatabaseLines();
    lines.insert(lines.end(), extra.begin(), extra.end());
    // The whole file is rewritten, so settings from an earlier call that extra does not repeat are
    // gone.
    base.WriteConfig(lines);
}

}  // namespace krvtest
