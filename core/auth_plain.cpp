// Utils::ParseIMAPAuthPlain - the decoder of a SASL PLAIN response.
#include <cstdlib>
#include <memory>
#include <string>

#include "utils.h"

namespace Core {

// Decodes a SASL PLAIN response into user and password, both cleared first so that any failure
// leaves them empty. Trailing newlines, carriage returns and spaces are dropped before Base64
// decoding, and the part before the first NUL is ignored.
void Utils::ParseIMAPAuthPlain(std::string token, std::string &user, std::string &password) {
    user.clear();
    password.clear();
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' '))
        token.pop_back();
    if (token.empty()) return;

    int length = 0;
    std::unique_ptr<char, decltype(&free)> data(Base64Decode(token.c_str(), false, &length), &free);
    if (!data || length < 2) return;
    // Without the decoder's two terminating zeros.
    const std::string bytes(data.get(), static_cast<size_t>(length - 2));

    const size_t first = bytes.find('\0');
    if (first == std::string::npos) return;
    const size_t second = bytes.find('\0', first + 1);
    // Decoded "\0bob\0pw" gives user "bob" and password "pw". Without a second NUL, the rest
    // becomes the user and the password stays empty.
    user = bytes.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    if (second == std::string::npos) return;
    const size_t third = bytes.find('\0', second + 1);
    password = bytes.substr(second + 1, third == std::string::npos ? std::string::npos : third - second - 1);
}

}  // namespace Core
