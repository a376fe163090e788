/* HASH_TABLE: classic kind, dispatchers, seeding and MurmurHash3. */
#include "q_hash.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "q_platform_random.h"

/* ---- MurmurHash3 ------------------------------------------------------ */

static inline uint64_t rotl64(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
// r must lie between 1 and 31: with 0 the right shift would be by 32 bits, which is undefined for
// this type. The callers pass constants within that range.
static inline uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

// Builds the value with p[0] as the lowest byte, whatever the byte order of the machine: bytes 01
// 02 followed by six zeros give 0x0201. Reading byte by byte also means that p needs no alignment.
static inline uint64_t load64(const unsigned char *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = (v << 8) | p[i];
    return v;
}

// The 32-bit counterpart of load64, again lowest byte first. Each byte is widened before its
// shift, since p[3] << 24 on a plain int could run into the sign bit.
static inline uint32_t load32(const unsigned char *p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// Final mixing step of the 64-bit variant: the shifts bring high bits down and the multiplications
// carry low bits up, so that a change in one input bit spreads over the word. Each step can be
// reversed, so different inputs stay different, and 0 stays 0.
static inline uint64_t fmix64(uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return k;
}

// The same kind of reversible mixing for 32-bit words, used by both x86 variants.
static inline uint32_t fmix32(uint32_t h) {
    h ^= h >> 16;
    h *= 0x85ebca6bU;
    h ^= h >> 13;
    h *= 0xc2b2ae35U;
    h ^= h >> 16;
    return h;
}

// Hashes len bytes into two 64-bit words: whole 16-byte blocks first, then the 0 to 15 bytes left
// over, then the length and a final mix. With len 0 no byte of key is read. The tables take their
// key hashes from here, so changing a constant or the order of steps changes where keys land.
void murmur3_x64_128(const void *key, size_t len, uint64_t seed, uint64_t out[2]) {
    const unsigned char *data = (const unsigned char *)key;
    const size_t nblocks = len / 16;
    uint64_t h1 = seed, h2 = seed;
    const uint64_t c1 = 0x87c37b91114253d5ULL, c2 = 0x4cf5ad432745937fULL;
    // Each block feeds 8 bytes into h1 and 8 into h2, and each half then adds the other, so the
    // order of the blocks matters. For 37 bytes this loop runs twice and leaves 5 bytes for the
    // tail.
    for (size_t i = 0; i < nblocks; i++) {
        uint64_t k1 = load64(data + i * 16), k2 = load64(data + i * 16 + 8);
        k1 *= c1;
        k1 = rotl64(k1, 31);
        k1 *= c2;
        h1 ^= k1;
        h1 = rotl64(h1, 27);
        h1 += h2;
        h1 = h1 * 5 + 0x52dce729;
        k2 *= c2;
        k2 = rotl64(k2, 33);
        k2 *= c1;
        h2 ^= k2;
        h2 = rotl64(h2, 31);
        h2 += h1;
        h2 = h2 * 5 + 0x38495ab5;
    }
    const unsigned char *tail = data + nblocks * 16;
    uint64_t k1 = 0, k2 = 0;
    // Enters at the number of leftover bytes and falls through to case 1, collecting bytes from
    // the last to the first. With 5 bytes, case 5 puts tail[4] at bit 32 of k1 and the cases below
    // fill the lower bits. From 9 bytes upwards k2 is filled and mixed in before k1 starts. The
    // fallthroughs are essential.
    switch (len & 15) {
        case 15:
            k2 ^= (uint64_t)tail[14] << 48;
            [[fallthrough]];
        case 14:
            k2 ^= (uint64_t)tail[13] << 40;
            [[fallthrough]];
        case 13:
            k2 ^= (uint64_t)tail[12] << 32;
            [[fallthrough]];
        case 12:
            k2 ^= (uint64_t)tail[11] << 24;
            [[fallthrough]];
        case 11:
            k2 ^= (uint64_t)tail[10] << 16;
            [[fallthrough]];
        case 10:
            k2 ^= (uint64_t)tail[9] << 8;
            [[fallthrough]];
        case 9:
            k2 ^= (uint64_t)tail[8];
            k2 *= c2;
            k2 = rotl64(k2, 33);
            k2 *= c1;
            h2 ^= k2;
            [[fallthrough]];
        case 8:
            k1 ^= (uint64_t)tail[7] << 56;
            [[fallthrough]];
        case 7:
            k1 ^= (uint64_t)tail[6] << 48;
            [[fallthrough]];
        case 6:
            k1 ^= (uint64_t)tail[5] << 40;
            [[fallthrough]];
        case 5:
            k1 ^= (uint64_t)tail[4] << 32;
            [[fallthrough]];
        case 4:
            k1 ^= (uint64_t)tail[3] << 24;
            [[fallthrough]];
        case 3:
            k1 ^= (uint64_t)tail[2] << 16;
            [[fallthrough]];
        case 2:
            k1 ^= (uint64_t)tail[1] << 8;
            [[fallthrough]];
        case 1:
            k1 ^= (uint64_t)tail[0];
            k1 *= c1;
            k1 = rotl64(k1, 31);
            k1 *= c2;
            h1 ^= k1;
            break;
        default:
            break;
    }
    // The length separates inputs whose tails look the same after zero filling: "a" and "a"
    // followed by a zero byte both give k1 = 0x61 and differ only here.
    h1 ^= (uint64_t)len;
    h2 ^= (uint64_t)len;
    // Adding the halves to each other before and after fmix64 makes both output words depend on
    // the whole input, so a caller may use just one of them, as key_hash does.
    h1 += h2;
    h2 += h1;
    h1 = fmix64(h1);
    h2 = fmix64(h2);
    h1 += h2;
    h2 += h1;
    out[0] = h1;
    out[1] = h2;
}

// 32-bit variant with a single state word and 4-byte blocks. An input of 7 bytes gives one block
// and a tail of 3. Only the low 32 bits of len enter the result.
void murmur3_x86_32(const void *key, size_t len, uint32_t seed, uint32_t *out) {
    const unsigned char *data = (const unsigned char *)key;
    const size_t nblocks = len / 4;
    uint32_t h1 = seed;
    const uint32_t c1 = 0xcc9e2d51U, c2 = 0x1b873593U;
    for (size_t i = 0; i < nblocks; i++) {
        uint32_t k1 = load32(data + i * 4);
        k1 *= c1;
        k1 = rotl32(k1, 15);
        k1 *= c2;
        h1 ^= k1;
        h1 = rotl32(h1, 13);
        h1 = h1 * 5 + 0xe6546b64U;
    }
    const unsigned char *tail = data + nblocks * 4;
    uint32_t k1 = 0;
    // Packs the 1 to 3 leftover bytes lowest first and mixes them in once, in case 1. Unlike a
    // full block, the tail gets no rotate, multiply and add on h1 afterwards.
    switch (len & 3) {
        case 3:
            k1 ^= (uint32_t)tail[2] << 16;
            [[fallthrough]];
        case 2:
            k1 ^= (uint32_t)tail[1] << 8;
            [[fallthrough]];
        case 1:
            k1 ^= tail[0];
            k1 *= c1;
            k1 = rotl32(k1, 15);
            k1 *= c2;
            h1 ^= k1;
            break;
        default:
            break;
    }
    h1 ^= (uint32_t)len;
    *out = fmix32(h1);
}

// Produces 128 bits using 32-bit arithmetic and four state words. Its output differs from
// murmur3_x64_128 for the same key, so the two cannot stand in for each other.
void murmur3_x86_128(const void *key, size_t len, uint32_t seed, uint32_t out[4]) {
    const unsigned char *data = (const unsigned char *)key;
    const size_t nblocks = len / 16;
    uint32_t h1 = seed, h2 = seed, h3 = seed, h4 = seed;
    const uint32_t c1 = 0x239b961bU, c2 = 0xab0e9789U, c3 = 0x38b34ae5U, c4 = 0xa1e38b93U;
    // Each of the four words of a block goes into its own state word, which then adds its
    // neighbour. h4 adds the h1 already updated in this round, so the statements cannot be
    // reordered freely.
    for (size_t i = 0; i < nblocks; i++) {
        uint32_t k1 = load32(data + i * 16), k2 = load32(data + i * 16 + 4);
        uint32_t k3 = load32(data + i * 16 + 8), k4 = load32(data + i * 16 + 12);
        k1 *= c1;
        k1 = rotl32(k1, 15);
        k1 *= c2;
        h1 ^= k1;
        h1 = rotl32(h1, 19);
        h1 += h2;
        h1 = h1 * 5 + 0x561ccd1bU;
        k2 *= c2;
        k2 = rotl32(k2, 16);
        k2 *= c3;
        h2 ^= k2;
        h2 = rotl32(h2, 17);
        h2 += h3;
        h2 = h2 * 5 + 0x0bcaa747U;
        k3 *= c3;
        k3 = rotl32(k3, 17);
        k3 *= c4;
        h3 ^= k3;
        h3 = rotl32(h3, 15);
        h3 += h4;
        h3 = h3 * 5 + 0x96cd1c35U;
        k4 *= c4;
        k4 = rotl32(k4, 18);
        k4 *= c1;
        h4 ^= k4;
        h4 = rotl32(h4, 13);
        h4 += h1;
        h4 = h4 * 5 + 0x32ac3b17U;
    }
    const unsigned char *tail = data + nblocks * 16;
    uint32_t k1 = 0, k2 = 0, k3 = 0, k4 = 0;
    // Falls through from the last leftover byte to the first and mixes each word in once its
    // lowest byte has been added, at cases 13, 9, 5 and 1. For 21 bytes one block is done and 5
    // remain: tail[4] goes into k2 and the first four bytes into k1.
    switch (len & 15) {
        case 15:
            k4 ^= (uint32_t)tail[14] << 16;
            [[fallthrough]];
        case 14:
            k4 ^= (uint32_t)tail[13] << 8;
            [[fallthrough]];
        case 13:
            k4 ^= (uint32_t)tail[12];
            k4 *= c4;
            k4 = rotl32(k4, 18);
            k4 *= c1;
            h4 ^= k4;
            [[fallthrough]];
        case 12:
            k3 ^= (uint32_t)tail[11] << 24;
            [[fallthrough]];
        case 11:
            k3 ^= (uint32_t)tail[10] << 16;
            [[fallthrough]];
        case 10:
            k3 ^= (uint32_t)tail[9] << 8;
            [[fallthrough]];
        case 9:
            k3 ^= (uint32_t)tail[8];
            k3 *= c3;
            k3 = rotl32(k3, 17);
            k3 *= c4;
            h3 ^= k3;
            [[fallthrough]];
        case 8:
            k2 ^= (uint32_t)tail[7] << 24;
            [[fallthrough]];
        case 7:
            k2 ^= (uint32_t)tail[6] << 16;
            [[fallthrough]];
        case 6:
            k2 ^= (uint32_t)tail[5] << 8;
            [[fallthrough]];
        case 5:
            k2 ^= (uint32_t)tail[4];
            k2 *= c2;
            k2 = rotl32(k2, 16);
            k2 *= c3;
            h2 ^= k2;
            [[fallthrough]];
        case 4:
            k1 ^= (uint32_t)tail[3] << 24;
            [[fallthrough]];
        case 3:
            k1 ^= (uint32_t)tail[2] << 16;
            [[fallthrough]];
        case 2:
            k1 ^= (uint32_t)tail[1] << 8;
            [[fallthrough]];
        case 1:
            k1 ^= (uint32_t)tail[0];
            k1 *= c1;
            k1 = rotl32(k1, 15);
            k1 *= c2;
            h1 ^= k1;
            break;
        default:
            break;
    }
    h1 ^= (uint32_t)len;
    h2 ^= (uint32_t)len;
    h3 ^= (uint32_t)len;
    h4 ^= (uint32_t)len;
    // h1 first collects the other three words and is then added to each of them. The same exchange
    // follows fmix32, so each output word depends on all four states.
    h1 += h2;
    h1 += h3;
    h1 += h4;
    h2 += h1;
    h3 += h1;
    h4 += h1;
    h1 = fmix32(h1);
    h2 = fmix32(h2);
    h3 = fmix32(h3);
    h4 = fmix32(h4);
    h1 += h2;
    h1 += h3;
    h1 += h4;
    h2 += h1;
    h3 += h1;
    h4 += h1;
    out[0] = h1;
    out[1] = h2;
    out[2] = h3;
    out[3] = h4;
}

/* ---- seeding ----------------------------------------------------------- */

static uint64_t process_seed = 0;
// Number of table seeds handed out so far in this process. Read and change it only while holding
// table_counter_mutex.
static uint64_t table_counter = 0;
// Makes threads that create their first tables at the same time wait for one single run of
// ht_seed_init, after which process_seed no longer changes.
static pthread_once_t process_seed_once = PTHREAD_ONCE_INIT;
static pthread_mutex_t table_counter_mutex = PTHREAD_MUTEX_INITIALIZER;

// Scrambles a 64-bit value by adding a constant and then applying shifts and odd multipliers.
// Every step can be reversed, so distinct inputs give distinct outputs, which next_table_seed
// relies on.
static uint64_t splitmix64(uint64_t x) {
    uint64_t z = x + 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Fills process_seed once, from the platform's random source if that delivers. It runs through
// pthread_once, whose callback can neither take arguments nor return a failure, so there has to be
// a fallback.
static void ht_seed_init(void) {
    unsigned char bytes[8];
    if (q_platform_random_bytes(bytes, sizeof(bytes))) {
        process_seed = load64(bytes);
        return;
    }
    // Fallback without random bytes: the wall clock, the addresses of a static and a stack
    // variable, and the processor time are combined, so the value varies with the moment and the
    // memory layout of the run.
    int local = 0;
    process_seed = ((uint64_t)time(NULL) * 0x9e3779b97f4a7c15ULL) ^
                   ((uint64_t)(uintptr_t)&process_seed ^ (uint64_t)(uintptr_t)&local) ^
                   ((uint64_t)(int64_t)clock() << 21);
}

// Gives each table its own seed. The counter makes the input differ from call to call, and because
// splitmix64 keeps distinct values distinct, two tables in one process do not share a seed until
// the 64-bit counter wraps. A hash computed for one table therefore means nothing in another.
static uint64_t next_table_seed(void) {
    pthread_once(&process_seed_once, ht_seed_init);
    pthread_mutex_lock(&table_counter_mutex);
    uint64_t n = ++table_counter;
    pthread_mutex_unlock(&table_counter_mutex);
    return splitmix64(splitmix64(n) ^ process_seed);
}

// Hashes the characters before the terminator with the table's seed and keeps the first of the two
// words. The seed must not change once nodes are stored, or the existing keys could no longer be
// found.
static uint64_t key_hash(const HASH_TABLE *table, const char *key) {
    uint64_t h[2];
    murmur3_x64_128(key, strlen(key), table->seed, h);
    return h[0];
}

/* ---- nodes --------------------------------------------------------------- */

const char *ht_node_type(const HASH_NODE *node) {
    // The names returned are string literals, so the caller must not free them. A NULL node and an
    // unknown type get a name too, which lets log calls use the result directly.
    q_assert(node, return "NULL_NODE");
    switch (node->type) {
        case HASH_INT:
            return "HASH_INT";
        case HASH_DOUBLE:
            return "HASH_DOUBLE";
        case HASH_STRING:
            return "HASH_STRING";
        case HASH_PTR:
            return "HASH_PTR";
        default:
            return "HASH_UNKNOWN";
    }
}

/* Releases the value a node holds (not its key or children). */
void _ht_node_release_value(HASH_NODE *node_ptr) {
    // A string belongs to the node and is freed. A pointer is released only if it came with a
    // destructor; without one it is merely borrowed and the caller stays responsible for it.
    if (node_ptr->type == HASH_STRING) {
        q_free(node_ptr->data.string);
    } else if (node_ptr->type == HASH_PTR && node_ptr->destroy_func && node_ptr->data.ptr) {
        node_ptr->destroy_func(node_ptr->data.ptr);
    }
    node_ptr->data.ptr = NULL;
    node_ptr->destroy_func = NULL;
    node_ptr->duplicate_func = NULL;
}

// Frees one node with its value and key, but not the nodes its children point to. The caller must
// have noted those beforehand, because the child array is gone afterwards.
static void destroy_one(HASH_NODE *node_ptr) {
    _ht_node_release_value(node_ptr);
    free(node_ptr->key);
    /* A trie node's child slots share its allocation. */
    if (node_ptr->children != (HASH_NODE **)(node_ptr + 1)) free(node_ptr->children);
    free(node_ptr);
}

void _ht_node_destroy(void *node) {
    HASH_NODE *node_ptr = (HASH_NODE *)node;
    if (!node_ptr) return;
    // A classic node has no child array, so it is released directly and its stored hash is not
    // touched.
    if (!node_ptr->children) {
        destroy_one(node_ptr);
        return;
    }
    /* A trie branch is as deep as its longest key: walk it without one call
     * per character and without allocating, chaining the nodes still to be
     * released through hash_value, which trie nodes do not use. */
    node_ptr->hash_value = 0;
    HASH_NODE *todo = node_ptr;
    while (todo) {
        HASH_NODE *n = todo;
        // The link has to be read before the children are queued and before n is freed, since it
        // is stored inside n.
        todo = (HASH_NODE *)(uintptr_t)n->hash_value;
        if (n->children)
            for (size_t i = 0; i < n->nb_children; i++) {
                HASH_NODE *child = n->children[i];
                if (!child) continue;
                // Children go to the front of the chain. For a root with children A and B, A is
                // linked to the end and B to A, so B is released first, and any children of B come
                // before A.
                child->hash_value = (uint64_t)(uintptr_t)todo;
                todo = child;
            }
        destroy_one(n);
    }
}

// Allocates a node with its own copy of the key and the hash supplied by the caller. The type and
// value come zeroed from the allocation, and children is NULL, which marks the node as a leaf for
// _ht_node_destroy. NULL means an empty key or no memory.
static HASH_NODE *make_node(const char *key, uint64_t hash_value) {
    if (key[0] == '\0') return NULL; /* the empty key is never stored */
    HASH_NODE *new_hash_node = NULL;
    q_calloc(new_hash_node, HASH_NODE, 1);
    if (!new_hash_node) {
        q_log(LOG_ERR, "Could not allocate new_hash_node");
        return NULL;
    }
    new_hash_node->key = strdup(key);
    if (!new_hash_node->key) {
        q_log(LOG_ERR, "Could not allocate new_hash_node->key");
        free(new_hash_node);
        return NULL;
    }
    new_hash_node->hash_value = hash_value;
    return new_hash_node;
}

// The hash uses this table's seed, so the node can only be inserted into this table. It is not
// linked in yet: until it is, the caller has to release it.
HASH_NODE *_ht_new_node(HASH_TABLE *table, const char *key) {
    q_assert(table, return NULL);
    q_assert(key, return NULL);
    return make_node(key, key_hash(table, key));
}

/* A put hashes the key once: the look-up and the new node share it. */
struct PutSlot {
    // Hash of the key under the table's seed. It stays 0 for an empty key, which make_node then
    // refuses.
    uint64_t h;
    // The existing node, still owned by its bucket, or NULL if the key is new.
    HASH_NODE *found;
};

/* A new node of the given type, hashed afresh or with the hash a put already
 * has; logs the failure for every constructor and put. */
static HASH_NODE *new_typed_node(HASH_TABLE *table, const char *key, int type, const PutSlot *slot = NULL) {
    // With a slot the key is not hashed again. Without one, _ht_new_node also checks table and key
    // for NULL, which is why the log line below allows for a NULL key.
    HASH_NODE *node = slot ? make_node(key, slot->h) : _ht_new_node(table, key);
    if (!node) {
        q_log(LOG_ERR, "Could not get a new node in table %p with key %s", (void *)table, key ? key : "(null)");
        return NULL;
    }
    node->type = type;
    return node;
}

// Builds a detached node; nothing is added to the table and its key count does not change.
HASH_NODE *_ht_new_int_node(HASH_TABLE *table, const char *key, int64_t value) {
    HASH_NODE *node = new_typed_node(table, key, HASH_INT);
    if (node) node->data.ival = value;
    return node;
}

HASH_NODE *_ht_new_double_node(HASH_TABLE *table, const char *key, double value) {
    HASH_NODE *node = new_typed_node(table, key, HASH_DOUBLE);
    if (node) node->data.fval = value;
    return node;
}

HASH_NODE *_ht_new_string_node(HASH_TABLE *table, const char *key, const char *value) {
    char *copy = NULL;
    // The value is copied before the node exists, so a failed copy leaves nothing to undo except
    // the copy itself. A NULL value is allowed and is stored as NULL.
    if (value) {
        copy = strdup(value);
        if (!copy) {
            q_log(LOG_ERR, "Could not get a new node in table %p with key %s", (void *)table, key ? key : "(null)");
            return NULL;
        }
    }
    HASH_NODE *node = new_typed_node(table, key, HASH_STRING);
    if (!node) {
        free(copy);
        return NULL;
    }
    node->data.string = copy;
    return node;
}

// Stores the given string without copying it, so it must be heap memory that the node can free
// later. If NULL is returned, the string still belongs to the caller.
HASH_NODE *_ht_new_string_ptr_node(HASH_TABLE *table, const char *key, char *value) {
    HASH_NODE *node = new_typed_node(table, key, HASH_STRING);
    if (node) node->data.string = value;
    return node;
}

// The destructor may be NULL, in which case the node will never release value. When NULL is
// returned, value has not been taken over and the destructor has not been called.
HASH_NODE *_ht_new_ptr_node(HASH_TABLE *table, const char *key, void *value, void (*destructor)(void *ptr),
                            void *(*duplicator)(void *ptr)) {
    HASH_NODE *node = new_typed_node(table, key, HASH_PTR);
    if (!node) return NULL;
    node->data.ptr = value;
    node->destroy_func = destructor;
    node->duplicate_func = duplicator;
    return node;
}

/* ---- classic operations ---------------------------------------------------- */

static LIST *bucket_of(const HASH_TABLE *table, uint64_t hash_value) {
    // The remainder selects the bucket: hash 1003 with 10 buckets goes to bucket 3. new_ht refuses
    // a count of 0, which would divide by zero here, and the count must stay fixed while nodes are
    // stored.
    return table->hash_table[hash_value % table->bucket_count];
}

/* The list node holding key in its bucket, or NULL. */
static LIST_NODE *find_in_bucket_h(const HASH_TABLE *table, const char *key, uint64_t h, LIST **bucket_out) {
    LIST *bucket = bucket_of(table, h);
    // The bucket is reported even if the key is not found, so _ht_remove can look at it in that
    // case.
    if (bucket_out) *bucket_out = bucket;
    for (LIST_NODE *ln = bucket->start; ln; ln = ln->next) {
        HASH_NODE *node = (HASH_NODE *)ln->item_ptr;
        /* The stored hash settles most mismatches without touching the key. */
        if (node && node->hash_value == h && node->key && strcmp(node->key, key) == 0) return ln;
    }
    return NULL;
}

// For callers that need the key just once. Puts use the variant above with a hash they already
// have.
static LIST_NODE *find_in_bucket(const HASH_TABLE *table, const char *key, LIST **bucket_out) {
    return find_in_bucket_h(table, key, key_hash(table, key), bucket_out);
}

// Returns the stored node itself, not a copy. It stays owned by the table and becomes invalid once
// its key is removed or the table is emptied or destroyed.
HASH_NODE *_ht_get_node(HASH_TABLE *table, const char *key) {
    q_assert(table, return NULL);
    q_assert(key, return NULL);
    if (key[0] == '\0') return NULL;
    LIST_NODE *ln = find_in_bucket(table, key, NULL);
    return ln ? (HASH_NODE *)ln->item_ptr : NULL;
}

// First half of every put: finds the existing node, if any, and keeps the hash for building a new
// one. The slot is only good until the table changes. An empty key returns an empty slot, and the
// put then fails in make_node.
static PutSlot put_lookup(HASH_TABLE *table, const char *key) {
    PutSlot slot = {0, NULL};
    if (key[0] == '\0') return slot;
    slot.h = key_hash(table, key);
    LIST_NODE *ln = find_in_bucket_h(table, key, slot.h, NULL);
    if (ln) slot.found = (HASH_NODE *)ln->item_ptr;
    return slot;
}

/* Appends a new node to its bucket. On failure the node is released but a
 * value the caller still owns (a failed put takes nothing) is left alone. */
static int insert_node(HASH_TABLE *table, HASH_NODE *node, int owns_value = TRUE) {
    // Accepting NULL lets the puts pass on the result of a failed constructor without checking it
    // first.
    if (!node) return FALSE;
    if (!list_push(bucket_of(table, node->hash_value), node, _ht_node_destroy)) {
        if (!owns_value) {
            // With the type and pointer cleared, _ht_node_destroy finds no value to release and
            // frees only the node and its key.
            node->type = 0;
            node->data.ptr = NULL;
        }
        _ht_node_destroy(node);
        return FALSE;
    }
    // Counted only after the push succeeded, so key_count matches the nodes actually held in the
    // buckets.
    table->key_count++;
    return TRUE;
}

/* A put onto an existing key must keep its type. The labels carry the
 * spacing the messages have always had. */
static int same_type(const HASH_NODE *node, int type, const char *type_label) {
    if (node->type == type) return TRUE;
    q_log(LOG_ERR, "Can't add key[\"%s\"] with type %s, key already exist with type %s", node->key, type_label,
          ht_node_type(node));
    return FALSE;
}

// Overwrites the number in place if the key exists as an integer, and otherwise adds a node. A key
// of another type is refused and keeps its value; it has to be removed before its type can change.
int _ht_put_int(HASH_TABLE *table, const char *key, int64_t value) {
    q_assert(table, return FALSE);
    q_assert(key, return FALSE);
    PutSlot slot = put_lookup(table, key);
    HASH_NODE *node = slot.found;
    if (node) {
        if (!same_type(node, HASH_INT, "HASH_INT")) return FALSE;
        node->data.ival = value;
        return TRUE;
    }
    node = new_typed_node(table, key, HASH_INT, &slot);
    if (node) node->data.ival = value;
    return insert_node(table, node);
}

// Works like _ht_put_int, and does not convert: an integer key cannot be overwritten with a
// double.
int _ht_put_double(HASH_TABLE *table, const char *key, double value) {
    q_assert(table, return FALSE);
    q_assert(key, return FALSE);
    PutSlot slot = put_lookup(table, key);
    HASH_NODE *node = slot.found;
    if (node) {
        if (!same_type(node, HASH_DOUBLE, "HASH_DOUBLE")) return FALSE;
        node->data.fval = value;
        return TRUE;
    }
    node = new_typed_node(table, key, HASH_DOUBLE, &slot);
    if (node) node->data.fval = value;
    return insert_node(table, node);
}

// Stores a copy, so the caller keeps string and may free it at once. NULL is a valid value and is
// stored as such.
int _ht_put_string(HASH_TABLE *table, const char *key, const char *string) {
    q_assert(table, return FALSE);
    q_assert(key, return FALSE);
    PutSlot slot = put_lookup(table, key);
    HASH_NODE *node = slot.found;
    if (node) {
        if (!same_type(node, HASH_STRING, "HASH_STRING ")) return FALSE;
        // The new copy is made before the old value is freed. A failed allocation then leaves the
        // old value in place, and string may even point into the value being replaced.
        char *copy = NULL;
        if (string) {
            copy = strdup(string);
            if (!copy) {
                q_log(LOG_ERR, "could not strdup char *string at %p, didn't overwrite %s", (const void *)string, key);
                return FALSE;
            }
        }
        q_free(node->data.string);
        node->data.string = copy;
        return TRUE;
    }
    char *copy = NULL;
    if (string && !(copy = strdup(string))) {
        q_log(LOG_ERR, "Could not get a new node in table %p with key %s", (void *)table, key);
        return FALSE;
    }
    node = new_typed_node(table, key, HASH_STRING, &slot);
    if (!node) {
        free(copy);
        return FALSE;
    }
    node->data.string = copy;
    // Here the node owns the copy, so the default of insert_node is right: a failed push frees the
    // copy together with the node.
    return insert_node(table, node);
}

// Hands the string itself over to the table, which frees it later. That happens only when TRUE is
// returned; after FALSE the caller still has to free it.
int _ht_put_string_ptr(HASH_TABLE *table, const char *key, char *string) {
    q_assert(table, return FALSE);
    q_assert(key, return FALSE);
    PutSlot slot = put_lookup(table, key);
    HASH_NODE *node = slot.found;
    if (node) {
        if (!same_type(node, HASH_STRING, "HASH_STRING ")) return FALSE;
        /* Re-putting the string the node already owns must not free it. */
        if (node->data.string != string) {
            q_free(node->data.string);
            node->data.string = string;
        }
        return TRUE;
    }
    node = new_typed_node(table, key, HASH_STRING, &slot);
    if (node) node->data.string = string;
    // FALSE tells insert_node that the string is still the caller's if the push fails.
    return insert_node(table, node, FALSE);
}

// Stores a pointer with the functions that release and duplicate it. On success an old, different
// value is destroyed with the destructor it was stored with, not the new one. On failure ptr stays
// with the caller.
int _ht_put_ptr(HASH_TABLE *table, const char *key, void *ptr, void (*destructor)(void *ptr),
                void *(*duplicator)(void *ptr)) {
    q_assert(table, return FALSE);
    q_assert(key, return FALSE);
    PutSlot slot = put_lookup(table, key);
    HASH_NODE *node = slot.found;
    if (node) {
        if (!same_type(node, HASH_PTR, "HASH_PTR ")) return FALSE;
        /* Re-putting the very pointer already stored must not destroy it. */
        if (node->data.ptr != ptr && node->destroy_func && node->data.ptr) node->destroy_func(node->data.ptr);
        // Both functions are replaced even if the pointer stays the same, so putting it again with
        // a NULL destructor makes the table stop owning it.
        node->data.ptr = ptr;
        node->destroy_func = destructor;
        node->duplicate_func = duplicator;
        return TRUE;
    }
    node = new_typed_node(table, key, HASH_PTR, &slot);
    if (!node) return FALSE;
    node->data.ptr = ptr;
    node->destroy_func = destructor;
    node->duplicate_func = duplicator;
    return insert_node(table, node, FALSE);
}

/* Finds key for a typed get; logs a type mismatch. */
static HASH_NODE *typed_node(HASH_TABLE *table, const char *key, int type, const char *type_name) {
    if (key[0] == '\0') return NULL;
    HASH_NODE *node = _ht_get_node(table, key);
    // A missing key is not logged, while a key of the wrong type is. Both look the same to the
    // getter's caller: FALSE, with *val unchanged.
    if (!node) return NULL;
    if (node->type != type) {
        q_log(LOG_ERR, "Can't get key[\"%s\"] of type %s, key is type %s", key, type_name, ht_node_type(node));
        return NULL;
    }
    return node;
}

// Writes *val only on success, so a caller can set a default first and ignore the result. A NULL
// val gives FALSE even if the key exists.
int _ht_get_int(HASH_TABLE *table, const char *key, int64_t *val) {
    q_assert(table, return FALSE);
    q_assert(key, return FALSE);
    HASH_NODE *node = typed_node(table, key, HASH_INT, "HASH_INT");
    if (!node || !val) return FALSE;
    *val = node->data.ival;
    return TRUE;
}

int _ht_get_double(HASH_TABLE *table, const char *key, double *val) {
    q_assert(table, return FALSE);
    q_assert(key, return FALSE);
    HASH_NODE *node = typed_node(table, key, HASH_DOUBLE, "HASH_DOUBLE");
    if (!node || !val) return FALSE;
    *val = node->data.fval;
    return TRUE;
}

// Hands out the stored pointer without duplicating it. If it has a destructor, the caller must not
// release it as well. A stored NULL still returns TRUE.
int _ht_get_ptr(HASH_TABLE *table, const char *key, void **val) {
    q_assert(table, return FALSE);
    q_assert(key, return FALSE);
    HASH_NODE *node = typed_node(table, key, HASH_PTR, "HASH_PTR");
    if (!node || !val) return FALSE;
    *val = node->data.ptr;
    return TRUE;
}

// *val points at the table's own string, not at a copy. It must not be freed, and it becomes
// invalid when the key is overwritten or removed. It can be NULL with a TRUE result, since NULL
// strings may be stored.
int _ht_get_string(HASH_TABLE *table, const char *key, char **val) {
    q_assert(table, return FALSE);
    q_assert(key, return FALSE);
    HASH_NODE *node = typed_node(table, key, HASH_STRING, "HASH_STRING");
    if (!node || !val) return FALSE;
    *val = node->data.string;
    return TRUE;
}

int _ht_remove(HASH_TABLE *table, const char *key) {
    q_assert(table, return FALSE);
    q_assert(key, return FALSE);
    if (key[0] == '\0') return FALSE;
    LIST *bucket = NULL;
    LIST_NODE *ln = find_in_bucket(table, key, &bucket);
    if (!ln) {
        if (!bucket->start)
            q_log(LOG_ERR, "Can't remove key[\"%s\"], table is empty", key);
        else
            q_log(LOG_ERR, "Can't delete key[\"%s\"]: inexisting key", key);
        return FALSE;
    }
    // The list node is taken out of the bucket first and the hash node is destroyed afterwards, so
    // the bucket never refers to freed memory. key must not be the node's own key if it is needed
    // after this call.
    HASH_NODE *node = (HASH_NODE *)remove_list_node_f(bucket, ln);
    _ht_node_destroy(node);
    // The test keeps the unsigned count from wrapping round to a huge value.
    if (table->key_count > 0) table->key_count--;
    return TRUE;
}

// Accepts only a classic table with a bucket array, as a walk over buckets needs both. The two
// names are used for the log text alone.
int _ht_foreach_check(const HASH_TABLE *table, const char *node_name, const char *table_name) {
    if (!table) {
        q_log(LOG_ERR, "Error in ht_foreach, %s is NULL", table_name);
        return FALSE;
    }
    if (table->mode != HASH_CLASSIC || !table->hash_table) {
        q_log(LOG_ERR, "Error in ht_foreach( %s , %s ) unsupportted mode %d", node_name, table_name, table->mode);
        return FALSE;
    }
    return TRUE;
}

// Collects copies of the keys whose nodes the callback accepts. The copies belong to the list, so
// the result stays valid when the table changes, and the caller destroys it. NULL is returned on
// failed allocation as well as on bad arguments.
LIST *_ht_search(HASH_TABLE *table, int (*node_is_matching)(HASH_NODE *node)) {
    q_assert(table, return NULL);
    q_assert(node_is_matching, return NULL);
    LIST *results = new_generic_list(SIZE_MAX);
    if (!results) return NULL;
    ht_foreach(node, table) {
        // The callback must return exactly TRUE; any other nonzero value counts as no match.
        if (node_is_matching(node) != TRUE || !node->key) continue;
        char *copy = strdup(node->key);
        if (!copy || !list_push(results, copy, free)) {
            // A failed push leaves the copy with this function. It is freed here, and the keys
            // collected so far go with the list.
            free(copy);
            list_destroy(&results);
            return NULL;
        }
    }
    if (results->item_count == 0) list_destroy(&results);
    return results;
}

// Releases the nodes but keeps the bucket lists, the seed and the function pointers, so the table
// can be filled again straight away.
int _empty_ht(HASH_TABLE *table) {
    q_assert(table, return FALSE);
    for (size_t i = 0; i < table->bucket_count; i++)
        list_empty(table->hash_table[i]);
    table->key_count = 0;
    return TRUE;
}

// Takes the address of the caller's pointer so it can be set to NULL, which turns a second call
// into a logged FALSE instead of a double free. Node pointers and strings obtained from the table
// are invalid afterwards.
int _destroy_ht(HASH_TABLE **table) {
    if (!table || !(*table)) {
        q_log(LOG_DEBUG, "if( !(%s) ) assert at line %d of %s", "table && (*table)", __LINE__, __FILE__);
        q_log(LOG_ERR, "Can't destroy table: already NULL");
        return FALSE;
    }
    HASH_TABLE *t = *table;
    if (t->hash_table) {
        // Destroying a bucket releases its nodes through the destructor given at list_push, so
        // this has to happen before the array holding the buckets is freed.
        for (size_t i = 0; i < t->bucket_count; i++)
            if (t->hash_table[i]) list_destroy(&t->hash_table[i]);
        free(t->hash_table);
    }
    free(t);
    *table = NULL;
    return TRUE;
}

void _ht_print(HASH_TABLE *table) {
    q_assert(table, return );
    q_assert(table->hash_table, return );
    ht_foreach(node, table) {
        printf("key:%s node:%s\n", node->key ? node->key : "(null)", node->key ? node->key : "(null)");
    }
}

// Builds an empty classic table with a fixed number of buckets. Nothing here grows it later, so
// chains get longer as keys are added: 1000 keys in 10 buckets average 100 per chain. On failure
// everything allocated so far is released and NULL is returned.
HASH_TABLE *new_ht(size_t bucket_count) {
    if (bucket_count == 0) {
        q_log(LOG_ERR, "Invalid size %zu for new_ht()", bucket_count);
        return NULL;
    }
    HASH_TABLE *table = NULL;
    q_calloc(table, HASH_TABLE, 1);
    if (!table) {
        q_log(LOG_ERR, "Error allocating HASH_TABLE *table");
        return NULL;
    }
    table->bucket_count = bucket_count;
    table->seed = next_table_seed();
    table->key_count = 0;
    q_calloc(table->hash_table, LIST *, bucket_count);
    if (!table->hash_table) {
        q_log(LOG_ERR, "Can't allocate table -> hash_table with size %zu !", bucket_count);
        free(table);
        return NULL;
    }
    for (size_t i = 0; i < bucket_count; i++) {
        // Each bucket gets its list now, even while it is empty, because look-ups read
        // bucket->start without checking the bucket for NULL.
        table->hash_table[i] = new_generic_list(SIZE_MAX);
        if (!table->hash_table[i]) {
            q_log(LOG_ERR, "Can't allocate table -> hash_table[ %zu ] !", i);
            // Only the lists before i exist. If creating list 3 fails, lists 0, 1 and 2 are
            // destroyed.
            for (size_t j = 0; j < i; j++)
                list_destroy(&table->hash_table[j]);
            free(table->hash_table);
            free(table);
            return NULL;
        }
    }
    // The mode and the function pointers belong together: the public functions below call through
    // these pointers without looking at the mode. A new operation needs its pointer set here too.
    table->mode = HASH_CLASSIC;
    table->ht_get_node = _ht_get_node;
    table->ht_put_int = _ht_put_int;
    table->ht_put_double = _ht_put_double;
    table->ht_put_ptr = _ht_put_ptr;
    table->ht_put_string = _ht_put_string;
    table->ht_put_string_ptr = _ht_put_string_ptr;
    table->ht_get_int = _ht_get_int;
    table->ht_get_double = _ht_get_double;
    table->ht_get_ptr = _ht_get_ptr;
    table->ht_get_string = _ht_get_string;
    table->ht_remove = _ht_remove;
    table->ht_search = _ht_search;
    table->empty_ht = _empty_ht;
    table->destroy_ht = _destroy_ht;
    table->ht_print = _ht_print;
    return table;
}

/* ---- public dispatchers ------------------------------------------------------ */

HASH_NODE *ht_get_node(HASH_TABLE *table, const char *key) {
    q_assert(table, return NULL);
    q_assert(key, return NULL);
    // Like the other public functions below, this one checks its arguments and then calls the
    // implementation stored in the table. The checks come first because the call itself reads from
    // table.
    return table->ht_get_node(table, key);
}

int ht_put_int(HASH_TABLE *table, const char *key, int64_t value) {
    q_assert(table, return FALSE);
    q_assert(key, return FALSE);
    return table->ht_put_int(table, key, value);
}

int ht_put_double(HASH_TABLE *table, const char *key, double value) {
    q_assert(table, return FALSE);
    q_assert(key, return FALSE);
    return table->ht_put_double(table, key, value);
}

// Ownership follows the implementation behind the pointer; for a classic table, ptr is taken over
// only if the result is TRUE.
int ht_put_ptr(HASH_TABLE *table, const char *key, void *ptr, void (*destructor)(void *ptr),
               void *(*duplicator)(void *ptr)) {
    q_assert(table, return FALSE);
    q_assert(key, return FALSE);
    return table->ht_put_ptr(table, key, ptr, destructor, duplicator);
}

int ht_put_string(HASH_TABLE *table, const char *key, const char *string) {
    q_assert(table, return FALSE);
    q_assert(key, return FALSE);
    return table->ht_put_string(table, key, string);
}

// For a classic table, string must be heap memory and is handed over only when TRUE is returned.
// Use ht_put_string to keep ownership.
int ht_put_string_ptr(HASH_TABLE *table, const char *key, char *string) {
    q_assert(table, return FALSE);
    q_assert(key, return FALSE);
    return table->ht_put_string_ptr(table, key, string);
}

int ht_get_int(HASH_TABLE *table, const char *key, int64_t *val) {
    q_assert(table, return FALSE);
    q_assert(key, return FALSE);
    return table->ht_get_int(table, key, val);
}

int ht_get_double(HASH_TABLE *table, const char *key, double *val) {
    q_assert(table, return FALSE);
    q_assert(key, return FALSE);
    return table->ht_get_double(table, key, val);
}

int ht_get_ptr(HASH_TABLE *table, const char *key, void **val) {
    q_assert(table, return FALSE);
    q_assert(key, return FALSE);
    return table->ht_get_ptr(table, key, val);
}

int ht_get_string(HASH_TABLE *table, const char *key, char **val) {
    q_assert(table, return FALSE);
    q_assert(key, return FALSE);
    return table->ht_get_string(table, key, val);
}

int ht_remove(HASH_TABLE *table, const char *key) {
    q_assert(table, return FALSE);
    q_assert(key, return FALSE);
    return table->ht_remove(table, key);
}

// Only table is checked here, since it is needed for the call; the callback is checked by the
// implementation.
LIST *ht_search(HASH_TABLE *table, int (*node_is_matching)(HASH_NODE *node)) {
    q_assert(table, return NULL);
    return table->ht_search(table, node_is_matching);
}

int empty_ht(HASH_TABLE *table) {
    q_assert(table, return FALSE);
    return table->empty_ht(table);
}

int destroy_ht(HASH_TABLE **table) {
    q_assert(table, return FALSE);
    // Checked before the next line, which reads the function pointer out of the table itself. The
    // address is passed on so that the implementation can clear the caller's pointer.
    q_assert((*table), return FALSE);
    return (*table)->destroy_ht(table);
}

void ht_print(HASH_TABLE *table) {
    q_assert(table, return );
    table->ht_print(table);
}
