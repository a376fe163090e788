/* The natural order on hostile bytes: no crash or read past a text, and the
 * laws a sort relies on, checked on each triple: antisymmetry, reflexivity,
 * transitivity, and equal texts comparing alike. Input: three texts
 * separated by 0xFF bytes (zero bytes are ordinary characters). */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "q_str_pattern.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    std::vector<std::string> t(3);
    size_t k = 0;
    for (size_t i = 0; i < size; i++) {
        if (data[i] == 0xFF && k < 2) {
            k++;
            continue;
        }
        t[k] += (char)data[i];
    }
    auto cmp = [](const std::string &a, const std::string &b) {
        return str_natural_cmp_ex(a.data(), a.size(), b.data(), b.size());
    };
    for (int i = 0; i < 3; i++) {
        if (cmp(t[i], t[i]) != 0) __builtin_trap();
        for (int j = 0; j < 3; j++) {
            int ab = cmp(t[i], t[j]);
            if (ab < -1 || ab > 1 || ab != -cmp(t[j], t[i])) __builtin_trap();
            for (int l = 0; l < 3; l++) {
                int bc = cmp(t[j], t[l]), ac = cmp(t[i], t[l]);
                if (ab <= 0 && bc <= 0 && ac > 0) __builtin_trap();
                if (ab == 0 && ac != bc) __builtin_trap();
            }
        }
    }
    if (cmp(t[0], t[1]) == 0 && t[0].size() == t[1].size() && t[0] != t[1]) __builtin_trap();
    return 0;
}
