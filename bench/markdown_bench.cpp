/* Markdown reader speed: parse + plain text of a 4 KiB message, a long
 * document and a long paragraph (each as long as our reader takes whole, so
 * both produce all the text) next to md4c collecting the same text, a 1 MiB
 * paragraph past the caps, adversarial 4 KiB inputs, and the preview cut of
 * hard 4 KiB texts. */
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string>

#include "q_markdown.h"
#include "rich_text.h"

#if defined(KESTRUNE_HAVE_MD4C)
/* md4c's block names overlap ours: keep them in a namespace of their own. */
namespace m4 {
#include <md4c.h>
}
#endif

namespace {

const int FLAGS = MD_HEADINGS | MD_TABLES | MD_AUTOLINKS | MD_STRIKE | MD_ESCAPES;

std::string sample(size_t size) {
    static const char *parts[] = {
        "# Release notes\n\n",
        "Some **bold** and _italic_ words, a `code span`, ~~old~~ text and a link to "
        "[the site](https://example.org/page?x=1) or http://example.com/a_(b).\n\n",
        "- first item with *emphasis*\n- second item\n  continued here\n- third\n\n",
        "1. one\n2. two\n3. three\n\n",
        "> quoted line one\n> quoted line two with **bold**\n\n",
        "| name | value |\n|:-----|------:|\n| a | 1 |\n| b | 2 |\n\n",
        "```\nint main(void) { return 0; }\n```\n\n",
        "Plain paragraph text that goes on for a while, with punctuation, numbers 12345 "
        "and unicode caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 so that it looks like chat.\n\n",
    };
    std::string s;
    for (size_t i = 0; s.size() < size; i++)
        s += parts[i % (sizeof parts / sizeof *parts)];
    s.resize(size);
    return s;
}

void ours(benchmark::State &state, const std::string &text) {
    for (auto _ : state) {
        MD_DOC doc = {};
        md_parse(text.data(), text.size(), FLAGS, &doc);
        size_t len = 0;
        char *out = md_render_text(&doc, &len);
        benchmark::DoNotOptimize(out);
        free(out);
        md_doc_free(&doc);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}

#if defined(KESTRUNE_HAVE_MD4C)
int m4_block(m4::MD_BLOCKTYPE, void *, void *) { return 0; }
int m4_span(m4::MD_SPANTYPE, void *, void *) { return 0; }
int m4_text(m4::MD_TEXTTYPE, const m4::MD_CHAR *text, m4::MD_SIZE size, void *user) {
    ((std::string *)user)->append(text, size);
    return 0;
}

void md4c(benchmark::State &state, const std::string &text) {
    m4::MD_PARSER parser = {};
    parser.flags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_PERMISSIVEURLAUTOLINKS | MD_FLAG_NOHTML;
    parser.enter_block = m4_block;
    parser.leave_block = m4_block;
    parser.enter_span = m4_span;
    parser.leave_span = m4_span;
    parser.text = m4_text;
    for (auto _ : state) {
        std::string out;
        m4::md_parse(text.data(), (m4::MD_SIZE)text.size(), &parser, &out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}
#endif

/* Whether our reader takes all of text: fewer blocks than its cap and fewer
 * spans in each than the cap, so both parsers produce the whole text. */
bool within_limits(const std::string &text) {
    MD_DOC doc = {};
    md_parse(text.data(), text.size(), FLAGS, &doc);
    bool ok = doc.count < MD_MAX_BLOCKS;
    for (size_t i = 0; ok && i < doc.count; i++)
        ok = doc.items[i].spans.count < MD_MAX_SPANS && doc.items[i].item_count < MD_MAX_ITEMS;
    md_doc_free(&doc);
    return ok;
}

/* The longest whole repetition of make(n) that stays within the limits. */
template <typename F>
std::string largest_within_limits(F make) {
    size_t lo = 1, hi = 1;
    while (within_limits(make(hi * 2)) && hi < (1u << 22))
        hi *= 2;
    hi *= 2;
    while (lo + 1 < hi) {
        size_t mid = (lo + hi) / 2;
        (within_limits(make(mid)) ? lo : hi) = mid;
    }
    return make(lo);
}

const std::string &msg4k() {
    static const std::string s = sample(4096);
    return s;
}

/* A long mixed document: as many of the sample's parts as our reader takes whole. */
const std::string &doc_max() {
    static const std::string s = largest_within_limits([](size_t n) { return sample(n * 64); });
    return s;
}

/* One long paragraph of inline markup, cut where its spans reach the cap. */
const std::string &para_max() {
    static const std::string s = largest_within_limits([](size_t lines) {
        std::string p;
        for (size_t i = 0; i < lines; i++)
            p += "Some **bold** and _italic_ words, a `code span`, ~~old~~ text, a link "
                 "[site](https://example.org/p?x=1) and http://example.com/a_(b) caf\xc3\xa9.\n";
        return p;
    });
    return s;
}

/* A 1 MiB paragraph: far past the span cap, so only our worst case on a
 * large input (md4c has no cap and is not measured here). */
const std::string &para1m() {
    static const std::string s = [] {
        std::string p;
        while (p.size() < (1u << 20))
            p += "Some **bold** and _italic_ words, a `code span`, ~~old~~ text, a link "
                 "[site](https://example.org/p?x=1) and http://example.com/a_(b) caf\xc3\xa9.\n";
        p.resize(1u << 20);
        return p;
    }();
    return s;
}

void BM_Ours_4KiB(benchmark::State &s) { ours(s, msg4k()); }
void BM_Ours_1MiB_Paragraph(benchmark::State &s) { ours(s, para1m()); }
BENCHMARK(BM_Ours_1MiB_Paragraph)->Unit(benchmark::kMillisecond);
void BM_Ours_LongDocument(benchmark::State &s) {
    s.counters["KiB"] = (double)doc_max().size() / 1024.0;
    ours(s, doc_max());
}
void BM_Ours_LongParagraph(benchmark::State &s) {
    s.counters["KiB"] = (double)para_max().size() / 1024.0;
    ours(s, para_max());
}
BENCHMARK(BM_Ours_4KiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ours_LongDocument)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ours_LongParagraph)->Unit(benchmark::kMicrosecond);
#if defined(KESTRUNE_HAVE_MD4C)
void BM_Md4c_4KiB(benchmark::State &s) { md4c(s, msg4k()); }
void BM_Md4c_LongDocument(benchmark::State &s) { md4c(s, doc_max()); }
void BM_Md4c_LongParagraph(benchmark::State &s) { md4c(s, para_max()); }
BENCHMARK(BM_Md4c_4KiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Md4c_LongDocument)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Md4c_LongParagraph)->Unit(benchmark::kMicrosecond);
#endif

const char *adversarial[] = {
    "[",    "*_", "~~", "_a ", "__a ",    "[a](",       "<http://x",        "`", "**a ", "*", "_", "![x](", "(http://x",
    "~~a ", "> ", "- ", "|",   "|\n-|\n", "*a _b ~~c ", "\n- #\n1. .\n]([", "a_"};

std::string repeat(const char *unit, size_t size) {
    std::string s;
    while (s.size() < size)
        s += unit;
    s.resize(size);
    return s;
}

/* Underscore runs that can neither open nor close emphasis, and a run of
 * asterisks after a word. */
const std::string runs[] = {"a" + std::string(4095, '_'), "_a" + std::string(4093, '_') + "b",
                            "__a" + std::string(4092, '_') + "b", "x " + std::string(4094, '*')};

void BM_AdversarialRun_4KiB(benchmark::State &state) {
    const std::string &text = runs[state.range(0)];
    for (auto _ : state) {
        size_t len = 0;
        char *out = md_to_text(text.data(), text.size(), FLAGS, &len);
        benchmark::DoNotOptimize(out);
        free(out);
    }
    state.SetLabel(text.substr(0, 4) + "...");
}
BENCHMARK(BM_AdversarialRun_4KiB)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

void BM_Adversarial_4KiB(benchmark::State &state) {
    const char *unit = adversarial[state.range(0)];
    std::string text = repeat(unit, 4096);
    for (auto _ : state) {
        size_t len = 0;
        char *out = md_to_text(text.data(), text.size(), FLAGS | MD_IMAGES | MD_BREAKS, &len);
        benchmark::DoNotOptimize(out);
        free(out);
    }
    std::string label;
    for (const char *p = unit; *p; p++)
        label += *p == '\n' ? std::string("\\n") : std::string(1, *p);
    state.SetLabel("\"" + label + "\"");
}
BENCHMARK(BM_Adversarial_4KiB)
    ->DenseRange(0, sizeof adversarial / sizeof *adversarial - 1)
    ->Unit(benchmark::kMicrosecond);

/* Hard previews: every candidate fails (an unclosed bold span with many blanks
   before the cut), a long text without blanks, and the realistic message. */
std::string preview_text(int which) {
    switch (which) {
        case 0:
            return std::string("**").append(repeat("a ", 4094));
        case 1:
            return repeat("x", 4096);
        case 2:
            return std::string("`").append(repeat("a ", 4095));
        case 3:
            return repeat("**a ", 4096);
        default:
            return msg4k();
    }
}

void BM_Preview_4KiB(benchmark::State &state) {
    std::string text = preview_text((int)state.range(0));
    const size_t limit = (size_t)state.range(1);
    char out[256];
    for (auto _ : state)
        benchmark::DoNotOptimize(message_preview(text.data(), text.size(), limit, out));
}
BENCHMARK(BM_Preview_4KiB)->ArgsProduct({{0, 1, 2, 3, 4}, {120, 239}})->Unit(benchmark::kMicrosecond);

}  // namespace
