/* A member's device as a test plays one without a client: a user id, its
 * identity key and a device the identity signed, which vouches for
 * conversation keys and signs what it sends under them, as a member's
 * device does (group_proofs.h). Header-only. */
#pragma once

#include <stdint.h>
#include <string.h>

#include <vector>

#include "crypto_core.h"
#include "device_keys.h"
#include "envelope.h"
#include "group_proofs.h"

namespace groupsupport {

using Bytes = std::vector<uint8_t>;

class Member {
public:
    Member() = default;
    /* A new identity and device for the user id (16 bytes), or a new device
     * of the identity whose seed is given (32 bytes). */
    static Member make(const Bytes &user, const Bytes &identity_seed = Bytes()) {
        Member m;
        device_keys *k = devkeys_new();
        if (k && devkeys_generate(identity_seed.empty() ? nullptr : identity_seed.data(), k) == 0) m = of(user, k);
        devkeys_free(k);
        return m;
    }
    /* The user's device with these keys (copied). */
    static Member of(const Bytes &user, const device_keys *k) {
        return of(user, Bytes(k->identity_pub, k->identity_pub + 32), Bytes(k->dh_pub, k->dh_pub + 32),
                  Bytes(k->sign_seed, k->sign_seed + 32), Bytes(k->sign_pub, k->sign_pub + 32),
                  Bytes(k->identity_sig, k->identity_sig + 64), Bytes(k->identity_seed, k->identity_seed + 32));
    }
    static Member of(const Bytes &user, const Bytes &identity, const Bytes &device, const Bytes &sign_seed,
                     const Bytes &sign_pub, const Bytes &identity_sig, const Bytes &identity_seed = Bytes()) {
        Member m;
        m.user_ = user;
        m.identity_ = identity;
        m.device_ = device;
        m.sign_seed_ = sign_seed;
        m.sign_pub_ = sign_pub;
        m.identity_sig_ = identity_sig;
        m.identity_seed_ = identity_seed;
        return m;
    }

    bool ok() const { return user_.size() == 16 && device_.size() == 32 && sign_seed_.size() == 32; }
    const Bytes &user() const { return user_; }
    const Bytes &identity() const { return identity_; }
    const Bytes &identity_seed() const { return identity_seed_; }
    const Bytes &device_key() const { return device_; }
    /* The member-list item of the device: its two keys and the identity's
     * signature (WIRE_TAG_MEMBER_DEVICE). */
    Bytes device_item() const {
        Bytes d = device_;
        d.insert(d.end(), sign_pub_.begin(), sign_pub_.end());
        d.insert(d.end(), identity_sig_.begin(), identity_sig_.end());
        return d;
    }
    /* The vouch content for key (and the earlier keys) made for members;
     * empty when it could not be made. */
    Bytes vouch(const Bytes &conv, const Bytes &key, const std::vector<Bytes> &members,
                const std::vector<Bytes> &older = {}) const {
        group_vouch v;
        memset(&v, 0, sizeof(v));
        memcpy(v.device, device_.data(), 32);
        memcpy(v.signing, sign_pub_.data(), 32);
        memcpy(v.identity_sig, identity_sig_.data(), 64);
        v.digest_count = 1 + older.size();
        if (group_key_digest(key.data(), v.digests[0]) != 0) return Bytes();
        for (size_t i = 0; i < older.size(); i++)
            if (group_key_digest(older[i].data(), v.digests[1 + i]) != 0) return Bytes();
        v.member_count = members.size();
        for (size_t i = 0; i < members.size(); i++)
            memcpy(v.members[i].b, members[i].data(), 16);
        Bytes out(GROUP_VOUCH_MAX);
        out.resize(group_vouch_encode(&v, sign_seed_.data(), conv_id::from(conv.data()), user_id::from(user_.data()),
                                      out.data(), out.size()));
        return out;
    }
    /* The content signed by this device for the envelope (conversation, id,
     * time) it goes in, without tags (every receiver checks the signature);
     * empty when it could not be made. */
    Bytes signed_content(const Bytes &conv, uint64_t id, uint64_t time_ms, const Bytes &content) const {
        group_content_ref ref;
        ref.conv = conv_id::from(conv.data());
        ref.sender = user_id::from(user_.data());
        ref.message_id = id;
        ref.time_ms = time_ms;
        Bytes out(content.size() + GROUP_SIGNED_OVERHEAD);
        out.resize(group_content_wrap(sign_seed_.data(), &ref, content.data(), content.size(), nullptr, 0, out.data(),
                                      out.size()));
        return out;
    }
    /* A conversation-key envelope of this member under key: the content as
     * it is when raw (a vouch, or one a test forges), else signed. */
    Bytes envelope(const Bytes &key, const Bytes &conv, uint64_t id, uint64_t time_ms, const Bytes &content,
                   bool raw = false) const {
        const Bytes plain = raw ? content : signed_content(conv, id, time_ms, content);
        envelope_header h;
        memset(&h, 0, sizeof(h));
        h.conversation_id = conv_id::from(conv.data());
        h.sender_id = user_id::from(user_.data());
        h.counter = id;
        h.send_time = time_ms;
        if (crypto_random_bytes(h.salt, 16) != 0) return Bytes();
        Bytes out(plain.size() + ENVELOPE_OVERHEAD);
        size_t n = 0;
        if (envelope_seal(key.data(), &h, plain.data(), plain.size(), out.data(), out.size(), &n) != 0) return Bytes();
        out.resize(n);
        return out;
    }

private:
    Bytes user_, identity_, device_, sign_seed_, sign_pub_, identity_sig_, identity_seed_;
};

}  // namespace groupsupport
