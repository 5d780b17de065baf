// Utils::CheckPassword: the login check of account.h reduced to the user
// id, for callers that only need to know whether a login holds (the
// checkpassword helper).
#include "account.h"
#include "utils.h"

namespace Core {

int Utils::CheckPassword(LoginService service, int userId, const char *email,
                         const char *password) {
    if (!password) return 0;
    const bool byId = userId > 0;
    const bool byAddress = email && *email && (service == LoginService::IMAP || !byId);
    AccountKey key = byId && byAddress ? AccountKey::AddressOrId(email, userId)
                     : byId            ? AccountKey::Id(userId)
                     : byAddress       ? AccountKey::Address(email)
                                       : AccountKey{};
    LoginResult result = Authenticate(*Conn(), service, key, password);
    return result.ok() ? result.account.id : 0;
}

}  // namespace Core
