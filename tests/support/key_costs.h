/* The password's key-stretching cost in the session's tests: every sign-in
 * and registration derives a key from the password, about a tenth of a
 * second of processor time each at the real cost. The test-hooks build lets
 * a test lower it (both sides of a test derive with the same cost); without
 * the hooks the lowering is refused and the real cost stays. */
#pragma once

#include "account_keys.h"

namespace testsupport {

inline const crypto_scrypt_params kCheapPasswordCost = {16384, 1, 1};
inline const crypto_scrypt_params kRealPasswordCost = {32768, 8, 1};

/* The cheap cost for the life of the object, the real one after. */
class CheapPasswords {
public:
    CheapPasswords() { (void)crypto_set_password_cost(&kCheapPasswordCost); }
    ~CheapPasswords() { (void)crypto_set_password_cost(&kRealPasswordCost); }
    CheapPasswords(const CheapPasswords &) = delete;
    CheapPasswords &operator=(const CheapPasswords &) = delete;
};

}  // namespace testsupport
