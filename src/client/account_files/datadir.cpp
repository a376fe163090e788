/*
 * Turns hosts, ports and account names into path strings below the data directory, and brings
 * typed logins into one normal form. The path functions build on each other: a server directory
 * name goes into the server path, which the pin and account paths extend. Most functions return 0,
 * or -1 with the output emptied, while login_address_parse returns a kind, with 0 for failure.
 * Only strings are handled here; no directory is created or opened, and no state is kept between
 * calls.
 */
#include "datadir.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <string_view>

#include "q_digest.h"
#include "q_hex.h"
#include "text_rules.h"

namespace {

bool lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c + 32) : c; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Writes the whole value or an empty string, because a path cut short would name a different
// place. The size must include room for the NUL.
int put(const std::string &value, char *out, size_t size) {
    if (!out || size == 0) return -1;
    if (value.size() + 1 > size) {
        out[0] = 0;
        return -1;
    }
    memcpy(out, value.c_str(), value.size() + 1);
    return 0;
}

// Accepts a null buffer or size 0, so callers can pass on their own arguments before having
// checked them. The emptied buffer keeps an old path from being used by a caller that ignores the
// result.
int fail(char *out, size_t size) {
    if (out && size) out[0] = 0;
    return -1;
}

/* A port that reaches a path must be a real one: 1 to 65535 in decimal. */
bool port_ok(std::string_view port) {
    // At most five digits keeps v at 99999 or less, so the sum cannot overflow.
    if (port.empty() || port.size() > 5) return false;
    unsigned v = 0;
    for (char c : port) {
        if (!is_digit(c)) return false;
        v = v * 10 + (unsigned)(c - '0');
    }
    return v >= 1 && v <= 65535;
}

/* A host that would name another directory ("/", "\\") never reaches a path. */
bool host_path_safe(std::string_view host) { return host.find_first_of("/\\") == std::string_view::npos; }

// Only outer spaces and tabs go; a line break or an inner space stays and is left for has_control
// to refuse.
std::string trim_blanks(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t'))
        b++;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t'))
        e--;
    return std::string(s.substr(b, e - b));
}

// The space counts too, so after trimming this also refuses text with a blank in the middle.
bool has_control(std::string_view s) {
    for (char c : s)
        if ((unsigned char)c <= 0x20 || (unsigned char)c == 0x7F) return true;
    return false;
}

// Capitals are among the characters replaced, so they too lead to a name with a check. The result
// has at most 32 + 1 + 8 = 41 characters, which fits the 64-byte buffers of the callers. An empty
// result means that the digest failed.
std::string account_dirname(const char *account) {
    if (!account || !account[0]) return "account";
    std::string out;
    bool replaced = false;
    for (const char *p = account; *p && out.size() < 32; p++) {
        bool keep = lower_alnum(*p) || *p == '-' || *p == '_';
        replaced |= !keep;
        out += keep ? *p : '_';
    }
    if (replaced) {
        /* "bob.smith" and "bob_smith" are both valid user names: a name that
         * lost characters to "_" carries a check of the full name after "~",
         * which no user name contains, so the two never share a directory.
         * Names made only of kept characters keep their plain directory. */
        unsigned char d[Q_BLAKE2B512_LEN];
        if (q_digest_blake2b512(account, strlen(account), d) != 0) return "";
        char hex[9];
        q_hex_encode_to(hex, sizeof hex, d, 4);
        out += "~";
        out += hex;
    }
    return out;
}

}  // namespace

// Joins a readable host, the port and 8 hex digits of a digest. Host "Box[1]" with port 443
// becomes "box_1__443_" and the digits. The host part stops at 48 characters, so the name has at
// most 48 + 1 + 5 + 1 + 8 = 63 and fits the 128 bytes that datadir_server_path gives it.
int datadir_server_dirname(const char *host, const char *port, char *out, size_t size) {
    if (!host || !port || !out || size == 0) return fail(out, size);
    size_t hl = strlen(host), pl = strlen(port);
    if (hl + pl > 511 || !host_path_safe(host) || !port_ok(port)) return fail(out, size);
    std::string readable;
    for (size_t i = 0; i < hl && readable.size() < 48; i++) {
        char c = ascii_lower(host[i]);
        readable += (lower_alnum(c) || c == '-' || c == '.') ? c : '_';
    }
    // An empty host or one made only of dots has nothing readable to show. Such hosts share the
    // word "server" and differ by their check.
    if (readable.find_first_not_of('.') == std::string::npos) readable = "server";
    std::string digits;
    for (size_t i = 0; i < pl && digits.size() < 8; i++)
        if (is_digit(port[i])) digits += port[i];
    if (digits.empty()) digits.assign(1, '0');
    /* The check covers the whole host (lowered, not otherwise changed) and
     * the port as typed, so hosts that sanitise alike stay apart. */
    std::string checked;
    for (size_t i = 0; i < hl; i++)
        checked += ascii_lower(host[i]);
    // The NUL cannot occur in either part, so it marks where the host ends: "a1" with port 2 and
    // "a" with port 12 give different input to the digest.
    checked += '\0';
    checked += port;
    unsigned char d[Q_BLAKE2B512_LEN];
    if (q_digest_blake2b512(checked.data(), checked.size(), d) != 0) return fail(out, size);
    char hex[9];
    q_hex_encode_to(hex, sizeof hex, d, 4);
    return put(readable + "_" + digits + "_" + hex, out, size);
}

int datadir_account_dirname(const char *account, char *out, size_t size) {
    if (!out || size == 0) return -1;
    std::string name = account_dirname(account);
    if (name.empty()) return fail(out, size);
    return put(name, out, size);
}

// An empty data_dir is refused because the result would otherwise start at the root of the file
// system.
int datadir_server_path(const char *data_dir, const char *host, const char *port, char *out, size_t size) {
    char server[128];
    if (!data_dir || !data_dir[0] || datadir_server_dirname(host, port, server, sizeof server) != 0)
        return fail(out, size);
    return put(std::string(data_dir) + "/servers.d/" + server, out, size);
}

// datadir_loginprefs_from_pin takes this layout apart again, so the two have to change together.
int datadir_pin_path(const char *data_dir, const char *host, const char *port, char *out, size_t size) {
    char server[1024];
    if (datadir_server_path(data_dir, host, port, server, sizeof server) != 0) return fail(out, size);
    return put(std::string(server) + "/pin", out, size);
}

int datadir_account_path(const char *data_dir, const char *host, const char *port, const char *account, char *out,
                         size_t size) {
    char server[1024], acc[64];
    if (datadir_server_path(data_dir, host, port, server, sizeof server) != 0 ||
        datadir_account_dirname(account, acc, sizeof acc) != 0)
        return fail(out, size);
    return put(std::string(server) + "/" + acc, out, size);
}

int datadir_loginprefs_path(const char *data_dir, char *out, size_t size) {
    if (!data_dir || !data_dir[0]) return fail(out, size);
    return put(std::string(data_dir) + "/loginprefs", out, size);
}

// Walks back over the slashes and checks each part: "/d/servers.d/s/pin" has them at 14, 12 and 2,
// and gives "/d/loginprefs". A path of any other shape is refused.
int datadir_loginprefs_from_pin(const char *pin_path, char *out, size_t size) {
    if (!pin_path) return fail(out, size);
    std::string_view p(pin_path);
    size_t last = p.rfind('/');
    // Refusing a slash at 0 matters for the next search too: last - 1 would wrap around and search
    // the whole path again. The test on server below does the same.
    if (last == std::string_view::npos || p.substr(last + 1) != "pin" || last == 0) return fail(out, size);
    size_t server = p.rfind('/', last - 1);
    if (server == std::string_view::npos || server + 1 == last || server == 0) return fail(out, size);
    size_t servers_d = p.rfind('/', server - 1);
    if (servers_d == std::string_view::npos) return fail(out, size);
    if (p.substr(servers_d + 1, server - servers_d - 1) != "servers.d" || servers_d == 0) return fail(out, size);
    return put(std::string(p.substr(0, servers_d)) + "/loginprefs", out, size);
}

// The older layout has no server level: the account directory lies directly in data_dir, under the
// same name that datadir_account_dirname gives today.
int datadir_legacy_account_path(const char *data_dir, const char *account, char *out, size_t size) {
    char acc[64];
    if (!data_dir || !data_dir[0] || datadir_account_dirname(account, acc, sizeof acc) != 0) return fail(out, size);
    return put(std::string(data_dir) + "/" + acc, out, size);
}

// The host goes in as given, neither lowered nor shortened, and without a check.
int datadir_legacy_pin_name(const char *host, const char *port, char *out, size_t size) {
    if (!host || !port || !host_path_safe(host) || !port_ok(port)) return fail(out, size);
    return put(std::string("pin_") + host + "_" + port, out, size);
}

int datadir_parse_legacy_pin_name(const char *file_name, char *host, size_t host_size, char *port, size_t port_size) {
    auto both_fail = [&]() {
        fail(host, host_size);
        fail(port, port_size);
        return -1;
    };
    if (!file_name || !host || !port || strncmp(file_name, "pin_", 4) != 0) return both_fail();
    std::string_view rest(file_name + 4);
    // The last "_" is the separator, since a host may contain some but a port may not:
    // "pin_my_box_443" gives "my_box" and "443".
    size_t us = rest.rfind('_');
    if (us == std::string_view::npos || us == 0) return both_fail();
    std::string_view h = rest.substr(0, us), p = rest.substr(us + 1);
    // Both sizes are checked before anything is copied, and >= keeps a byte for the NUL.
    if (h.size() >= host_size || p.empty() || p.size() >= port_size) return both_fail();
    for (char c : p)
        if (!is_digit(c)) return both_fail();
    memcpy(host, h.data(), h.size());
    host[h.size()] = 0;
    memcpy(port, p.data(), p.size());
    port[p.size()] = 0;
    return 0;
}

// Lowers the whole address and checks its outline: up to 254 bytes after trimming, one "@" with
// text on both sides, and a dot somewhere after it.
int login_email_normalize(const char *text, char *out, size_t size) {
    if (!text) return fail(out, size);
    std::string s = trim_blanks(text);
    if (s.empty() || s.size() > 254 || has_control(s)) return fail(out, size);
    for (char &c : s)
        c = ascii_lower(c);
    size_t at = s.find('@');
    if (at == std::string::npos || at == 0 || at + 1 >= s.size() || s.find('@', at + 1) != std::string::npos)
        return fail(out, size);
    if (s.find('.', at + 1) == std::string::npos) return fail(out, size);
    return put(s, out, size);
}

// The result carries a port in each case: "box" and "box:" get the default one, "box:443" stays,
// and "box:0" is refused. An "@" is refused because it separates user and server in a login
// address.
int login_host_normalize(const char *text, char *out, size_t size) {
    if (!text) return fail(out, size);
    std::string s = trim_blanks(text);
    if (s.empty() || has_control(s) || s.find('@') != std::string::npos || !host_path_safe(s)) return fail(out, size);
    for (char &c : s)
        c = ascii_lower(c);
    size_t colon = s.rfind(':');
    // A bracketed IPv6 address has colons of its own. One that ends in "]", such as "[::1]", has
    // no port yet.
    if (colon == std::string::npos || s.back() == ']') {
        s += ":" KESTRUNE_DEFAULT_PORT;
    } else if (colon + 1 == s.size()) {
        s += KESTRUNE_DEFAULT_PORT;
    } else {
        /* The text is taken to end in a port: it must be a real one. */
        if (!port_ok(std::string_view(s).substr(colon + 1))) return fail(out, size);
    }
    return put(s, out, size);
}

// An "@" in the user decides that it is an e-mail address. The two normalisers report success
// differently, 0 for the e-mail and 1 for the user name, hence the two comparisons. A null or
// blank server gives the user alone.
int login_address_format(const char *user, const char *server, char *out, size_t size) {
    if (!user || !out || size == 0) return fail(out, size);
    char u[320];
    int ok =
        strchr(user, '@') ? login_email_normalize(user, u, sizeof u) == 0 : username_normalize(user, u, sizeof u) == 1;
    if (!ok) return fail(out, size);
    if (server && !trim_blanks(server).empty()) {
        char h[600];
        if (login_host_normalize(server, h, sizeof h) != 0) return fail(out, size);
        return put(std::string(u) + "@" + h, out, size);
    }
    return put(u, out, size);
}

int login_recovery_label(const char *user, const char *server, char *out, size_t size) {
    if (!out || size <= 12) return fail(out, size);
    char addr[1024];
    if (login_address_format(user, server, addr, sizeof addr) != 0) return fail(out, size);
    return put(std::string(LOGIN_RECOVERY_PREFIX) + addr, out, size);
}

// Returns 1 for a plain login address, 2 for one with the recovery prefix and 0 for neither. On 0
// both outputs are emptied, even if the user part had already been written.
int login_address_parse(const char *label, char *user, size_t user_size, char *server, size_t server_size) {
    auto both_fail = [&]() {
        fail(user, user_size);
        fail(server, server_size);
        return 0;
    };
    if (!label || !user || !server || strlen(label) >= 320) return both_fail();
    std::string_view s(label);
    int kind = 1;
    const size_t prefix = strlen(LOGIN_RECOVERY_PREFIX);
    if (s.substr(0, prefix) == LOGIN_RECOVERY_PREFIX) {
        s.remove_prefix(prefix);
        kind = 2;
    }
    size_t first = s.find('@'), last = s.rfind('@');
    size_t split = first == last ? first : last;
    std::string u(s.substr(0, split)), h;
    if (split != std::string_view::npos) h = std::string(s.substr(split + 1));
    char nu[320];
    int ok = strchr(u.c_str(), '@') ? login_email_normalize(u.c_str(), nu, sizeof nu) == 0
                                    : username_normalize(u.c_str(), nu, sizeof nu) == 1;
    if (!ok || put(nu, user, user_size) != 0) return both_fail();
    // Without an "@" the label names no server, which the empty string tells the caller.
    if (split == std::string_view::npos) {
        server[0] = 0;
        return kind;
    }
    char nh[600];
    if (login_host_normalize(h.c_str(), nh, sizeof nh) != 0 || put(nh, server, server_size) != 0) return both_fail();
    return kind;
}
