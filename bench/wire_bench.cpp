/* Frame reassembly against copying the pieces a reassembler must copy, item
 * look-up, and the cost of a log call that the threshold filters out. */
#include <benchmark/benchmark.h>
#include <string.h>

#include <random>
#include <vector>

#include "q_log.h"
#include "wire_codec.h"

namespace {

// Built on first use and shared by the reader benchmark and its reference. The generator has a
// fixed seed, so both see the same bytes in each run; the payload is filled once and frames send
// prefixes of it.
const std::vector<uint8_t> &mixed_stream() {
    static std::vector<uint8_t> stream = [] {
        std::mt19937 rng(3);
        std::vector<uint8_t> s;
        std::vector<uint8_t> payload(FRAME_MAX_PAYLOAD);
        for (auto &b : payload)
            b = (uint8_t)rng();
        // Of the 1000 frames, 10 (i = 0, 100, 200 ...) carry the full payload, 90 carry 64 to
        // 200,063 bytes and 900 carry 64 to 4,063.
        for (int i = 0; i < 1000; i++) {
            /* Mostly small frames, some large, a few at the 1 MiB limit. */
            size_t size = i % 100 == 0 ? FRAME_MAX_PAYLOAD : (i % 10 == 0 ? 64 + rng() % 200000 : 64 + rng() % 4000);
            size_t at = s.size();
            // The stream grows before the frame is built, since a resize may move the data; the 8
            // extra bytes hold the header, whose last four are the big-endian length must_copy
            // reads back.
            s.resize(at + size + 8);
            size_t n;
            frame_header_build(7, payload.data(), (uint32_t)size, s.data() + at, size + 8, &n);
        }
        return s;
    }();
    return stream;
}

// Both benchmarks must cut the stream at the same places, or the reference would copy other pieces
// than the reader has to gather.
const size_t SLICE = 16384;

void BM_frame_reader_feed(benchmark::State &state) {
    const auto &s = mixed_stream();
    frame_reader fr;
    frame_reader_init(&fr);
    size_t frames = 0;
    for (auto _ : state) {
        for (size_t pos = 0; pos < s.size(); pos += SLICE) {
            const uint8_t *p = s.data() + pos;
            size_t avail = s.size() - pos < SLICE ? s.size() - pos : SLICE;
            const uint8_t *frame;
            size_t flen;
            // The call moves p and avail itself, so it is repeated on one slice until it returns
            // non-zero: a slice may complete several small frames, or none in the middle of a
            // large one.
            while (frame_reader_feed(&fr, &p, &avail, &frame, &flen) == 0) {
                benchmark::DoNotOptimize(frame);
                frames++;
            }
        }
    }
    frame_reader_free(&fr);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)s.size());
    state.counters["frames"] = (double)frames / (double)state.iterations();
}
BENCHMARK(BM_frame_reader_feed)->Unit(benchmark::kMillisecond);

/* The reference: copying what any reassembler must copy from the same
 * slices. A frame that lies inside one slice can be handed out in place; a
 * frame that straddles slices must be gathered into a buffer, piece by piece
 * as the slices arrive. */
struct Piece {
    // from counts from the start of the stream, to from the start of the piece's own frame, so to
    // is 0 again at each new frame.
    size_t from, length, to;
};
const std::vector<Piece> &must_copy() {
    static std::vector<Piece> pieces = [] {
        const auto &s = mixed_stream();
        std::vector<Piece> out;
        size_t at = 0;
        while (at + FRAME_HEADER_SIZE <= s.size()) {
            size_t total = FRAME_HEADER_SIZE + ((size_t)s[at + 4] << 24 | (size_t)s[at + 5] << 16 |
                                                (size_t)s[at + 6] << 8 | (size_t)s[at + 7]);
            size_t end = at + total;
            // end - 1 is the last byte, so a frame ending exactly on a slice border is not split.
            // A frame at 16000 of 1000 bytes is: it gives {16000, 384, 0} and {16384, 616, 384}.
            if (at / SLICE != (end - 1) / SLICE) /* straddles: gathered slice by slice */
                for (size_t p = at; p < end;) {
                    size_t slice_end = (p / SLICE + 1) * SLICE;
                    size_t n = (slice_end < end ? slice_end : end) - p;
                    out.push_back({p, n, p - at});
                    p += n;
                }
            at = end;
        }
        return out;
    }();
    return pieces;
}

void BM_copy_straddling_frames(benchmark::State &state) {
    const auto &s = mixed_stream();
    const auto &pieces = must_copy();
    std::vector<uint8_t> dst(FRAME_MAX_PAYLOAD + FRAME_HEADER_SIZE);
    size_t copied = 0;
    for (const Piece &p : pieces)
        copied += p.length;
    for (auto _ : state) {
        for (const Piece &p : pieces) {
            memcpy(dst.data() + p.to, s.data() + p.from, p.length);
            // Nothing reads dst, so without this the compiler could drop the copies.
            benchmark::ClobberMemory();
        }
    }
    // Counts the whole stream, not the copied bytes, so that the rate compares directly with
    // BM_frame_reader_feed; copied_share tells how much was really copied.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)s.size());
    state.counters["copied_share"] = (double)copied / (double)s.size();
}
BENCHMARK(BM_copy_straddling_frames)->Unit(benchmark::kMillisecond);

void BM_tlv_find_last_of_32(benchmark::State &state) {
    // Exactly 32 fields of 13 bytes, 8 of them the value. Tags run from 0 to 31, so tag 31 is the
    // field written last.
    uint8_t buf[32 * 13];
    tlv_writer w;
    tlv_writer_init(&w, buf, sizeof buf);
    for (int t = 0; t < 32; t++)
        tlv_put_u64(&w, (uint8_t)t, (uint64_t)t);
    size_t n;
    tlv_writer_finish(&w, &n);
    for (auto _ : state) {
        const uint8_t *v;
        uint32_t len;
        benchmark::DoNotOptimize(tlv_find(buf, n, 31, &v, &len));
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_tlv_find_last_of_32);

void BM_filtered_debug_log(benchmark::State &state) {
    set_log_verbosity(LOG_INFO);
    int x = 1;
    for (auto _ : state) {
        q_log(LOG_DEBUG, "value %d text %s float %f", x, "abc", 3.5);
        // Keeps the compiler from treating x as a constant across the loop.
        benchmark::DoNotOptimize(x);
    }
}
BENCHMARK(BM_filtered_debug_log);

// The same message through _q_log with the source place passed by hand; the difference from
// BM_filtered_debug_log is what the q_log form changes.
void BM_filtered_debug_log_direct_call(benchmark::State &state) {
    set_log_verbosity(LOG_INFO);
    int x = 1;
    for (auto _ : state) {
        _q_log(LOG_DEBUG, __FILE__, __func__, __LINE__, "value %d text %s float %f", x, "abc", 3.5);
        benchmark::DoNotOptimize(x);
    }
}
BENCHMARK(BM_filtered_debug_log_direct_call);

}  // namespace
