/* Greedy line breaking over measured items. */
#include "q_linebreak.h"

// Splits measured items into lines greedily and answers position and selection questions from the
// same split. line_break_layout walks the items once and reports each finished line to a callback;
// the hit test and the range query run it with their own callbacks and a context struct on the
// stack. Hit testing runs it twice, first to count the lines and then to look inside the target
// line.
size_t line_break_layout(const LB_ITEM *items, size_t count, double max_width, LB_LINE_CB cb, void *user) {
    if (!items || count == 0) return 1;
    size_t first = 0, line = 0;
    double width = 0;
    bool have_break = false;
    size_t brk = 0;
    double before_brk = 0, with_brk = 0;

    auto end_line = [&](size_t end, double w, size_t next_first) {
        if (cb) cb(first, end, line, w, user);
        line++;
        first = next_first;
        // A break point remembered from the finished line lies before the new first item and must
        // not be used again.
        have_break = false;
    };

    size_t i = 0;
    while (i < count) {
        const LB_ITEM *it = &items[i];
        if (it->flags & LB_FORCED) {
            end_line(i, width, i + 1);
            width = 0;
            i++;
            continue;
        }
        double w = width + it->width;
        /* !(w > max) so that a NaN width or maximum cannot wrap forever. */
        if (i == first || !(w > max_width)) {
            width = w;
            if (it->flags & LB_BREAK) {
                have_break = true;
                brk = i;
                before_brk = w - it->width;
                with_brk = w;
            }
            i++;
            continue;
        }
        // A break item that does not fit ends the line and is dropped, so its width counts on
        // neither line.
        if (it->flags & LB_BREAK) {
            end_line(i, width, i + 1);
            width = 0;
            i++;
        } else if (have_break && brk > first) {
            // Width of the items after the break, which move to the next line; i stays put and is
            // tried again. With maximum 10 and widths 4, 1 (break), 4, 3, the last item would make
            // 12: the line closes with width 4, 4 is carried over, and the retry gives 7.
            double carried = width - with_brk;
            end_line(brk, before_brk, brk + 1);
            width = carried;
        } else {
            // No usable break, so the line is cut before item i, which then starts the next line
            // and is accepted there.
            end_line(i, width, i);
            width = 0;
        }
    }
    if (first < count) {
        if (cb) cb(first, count, line, width, user);
        line++;
        return line;
    }
    // The last item ended a line, so an empty line follows. It is counted but not reported to cb.
    return line + 1;
}

void line_break_hit_cb(size_t first, size_t end, size_t line_index, double width, void *user) {
    (void)width;
    LB_HIT_CTX *ctx = (LB_HIT_CTX *)user;
    if (line_index != ctx->target_line) return;
    ctx->found = 1;
    double acc = 0;
    for (size_t i = first; i < end; i++) {
        double w = ctx->items[i].width;
        // The middle of an item decides: with two items of width 10, x = 4 gives index 0, x = 5
        // gives 1 and x = 15 gives 2.
        if (ctx->x < acc + w / 2) {
            ctx->result = i;
            return;
        }
        acc += w;
    }
    ctx->result = end;
}

size_t line_break_hit_test(const LB_ITEM *items, size_t count, double max_width, double line_height, double x,
                           double y) {
    if (!items || count == 0 || y < 0) return 0;
    size_t lines = line_break_layout(items, count, max_width, nullptr, nullptr);
    size_t target = 0;
    if (line_height > 0) {
        /* Compared as a double first: NaN, infinity or a huge quotient must
         * not reach the integer conversion. */
        double q = y / line_height;
        if (!(q < (double)lines)) return count;
        target = (size_t)q;
        if (target >= lines) return count;
    }
    LB_HIT_CTX ctx = {items, target, x, count, 0};
    line_break_layout(items, count, max_width, line_break_hit_cb, &ctx);
    // found stays 0 when the target is the empty last line, which gets no callback.
    return ctx.found ? ctx.result : count;
}

void line_break_range_cb(size_t first, size_t end, size_t line_index, double width, void *user) {
    (void)width;
    LB_RANGE_CTX *ctx = (LB_RANGE_CTX *)user;
    // Clips the wanted range to this line; items dropped at a break lie in no line and add no
    // width.
    size_t s = ctx->start > first ? ctx->start : first;
    size_t e = ctx->end < end ? ctx->end : end;
    if (s >= e) return;
    double x0 = 0;
    for (size_t i = first; i < s; i++)
        x0 += ctx->items[i].width;
    double x1 = x0;
    for (size_t i = s; i < e; i++)
        x1 += ctx->items[i].width;
    if (x0 < x1) {
        if (ctx->part_cb) ctx->part_cb(line_index, x0, x1, ctx->user);
        ctx->part_count++;
    }
}

size_t line_break_range(const LB_ITEM *items, size_t count, double max_width, size_t a, size_t b, LB_PART_CB cb,
                        void *user) {
    if (!items || count == 0) return 0;
    size_t lo = a < b ? a : b, hi = a < b ? b : a;
    if (hi > count) hi = count;
    if (lo >= hi) return 0;
    LB_RANGE_CTX ctx = {items, lo, hi, cb, user, 0};
    line_break_layout(items, count, max_width, line_break_range_cb, &ctx);
    return ctx.part_count;
}
