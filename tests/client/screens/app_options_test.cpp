/* The command line: a table of arguments and what the program takes from
 * them. Pure parsing: no display. */
#include <gtest/gtest.h>
#include <limits.h>

#include <list>
#include <string>
#include <vector>

#include "app_options.h"

namespace {

/* The options point into the argument vector, which must outlive them:
 * every parse keeps its arguments until the program ends. The parse's
 * result goes to *result when given. */
app_options parse(std::vector<std::string> args, int *result = nullptr) {
    // The list lives until the program ends, so the text that the returned options point into
    // stays valid after this call. A std::list never moves its elements when it grows, so a later
    // parse leaves the strings of earlier ones where they are.
    static std::list<std::vector<std::string>> kept;
    // Stands in for the program's name at argv[0], so the arguments a test lists begin at argv[1].
    args.insert(args.begin(), "kestrune");
    kept.push_back(std::move(args));
    std::vector<char *> argv;
    // The pointers come from the kept copy, since args has been moved from, and through a
    // reference, since a copied string would end with its loop step. No null pointer follows the
    // last one, as it would in main's argv: the count alone marks the end.
    for (std::string &a : kept.back())
        argv.push_back(a.data());
    app_options opt;
    const int r = app_options_parse(&opt, (int)argv.size(), argv.data());
    if (result) *result = r;
    return opt;
}

TEST(AppOptions, Defaults) {
    int r = -100;
    app_options opt = parse({}, &r);
    EXPECT_EQ(r, APP_OPTIONS_OK);
    EXPECT_STREQ(opt.error, "");
    EXPECT_EQ(opt.info, APP_INFO_NONE);
    EXPECT_EQ(opt.host, nullptr);
    // -1 lies outside the 0 to 6 that --theme takes, so "no theme given" differs from each real
    // choice. The default pick of 0 has no such gap: --pick 0 gives the same.
    EXPECT_EQ(opt.theme, -1);
    EXPECT_EQ(opt.win_w, 860);
    EXPECT_EQ(opt.win_h, 620);
    EXPECT_EQ(opt.inst, -1);
    EXPECT_EQ(opt.pick, 0);
    EXPECT_EQ(opt.shot_frames, 0);
    EXPECT_EQ(opt.screenshot, nullptr);
    // A count of 0 lacks even the program's name. The null vector is not read and the result is
    // still the defaults.
    EXPECT_EQ(app_options_parse(&opt, 0, nullptr), APP_OPTIONS_OK);
    EXPECT_EQ(opt.win_w, 860);
    EXPECT_EQ(app_options_parse(nullptr, 0, nullptr), APP_OPTIONS_OK); /* nothing to fill: nothing happens */
}

/* A size beyond the window's bounds is brought to the nearest and said to
 * be; what is no size at all is refused. */
TEST(AppOptions, WindowSize) {
    // Width and height are held to 200 to 4096 separately, both ends included: 199x600 becomes
    // 200x600 and keeps its height. clamped is 1 when either side was changed. A width with too
    // many digits for an int ends at 4096 and does not wrap round to some small number.
    struct Case {
        const char *value;
        int w, h, clamped;
    } cases[] = {
        {"1024x768", 1024, 768, 0}, {"4096x200", 4096, 200, 0},
        {"200x4096", 200, 4096, 0}, {"800X600", 800, 600, 0},
        {"100x100", 200, 200, 1},   {"199x600", 200, 600, 1},
        {"800x4097", 800, 4096, 1}, {"99999999999999999999x600", 4096, 600, 1},
    };
    for (const Case &c : cases) {
        // The checks below are shared by all rows, so the trace adds the value at fault to a
        // failure's message.
        SCOPED_TRACE(c.value);
        int r = -100;
        app_options opt = parse({"--winsize", c.value}, &r);
        EXPECT_EQ(r, APP_OPTIONS_OK);
        EXPECT_EQ(opt.win_w, c.w);
        EXPECT_EQ(opt.win_h, c.h);
        EXPECT_EQ(opt.win_clamped, c.clamped);
        // Clamping is not an error: the result is OK and the text empty, so win_clamped is what
        // tells a caller that the size was changed.
        EXPECT_STREQ(opt.error, "");
    }
    // The whole text has to be two unsigned numbers with an x between them. A sign, a leading
    // space, a missing side or trailing text refuses it, so -800x600 is not clamped to 200x600.
    for (const char *bad : {"abc", "800", "x600", "800x", "800x600junk", "-800x600", " 800x600", "800x-600", ""}) {
        SCOPED_TRACE(bad);
        int r = 0;
        app_options opt = parse({"--winsize", bad}, &r);
        EXPECT_EQ(r, APP_OPTIONS_BAD_VALUE);
        // The message quotes the value as it was given, so an empty one shows as a pair of quotes
        // with nothing between.
        EXPECT_EQ(std::string(opt.error), "--winsize \"" + std::string(bad) +
                                              "\" is not a window size: give width x height in pixels, as 860x620");
        EXPECT_EQ(opt.win_w, 860);
    }
}

TEST(AppOptions, Theme) {
    EXPECT_EQ(parse({"--theme", "0"}).theme, 0);
    EXPECT_EQ(parse({"--theme", "6"}).theme, 6);
    EXPECT_EQ(parse({"--theme", "+2"}).theme, 2);
    // A theme out of range is refused, where a window size or a pick would be clamped. 4294967297
    // is 2^32 + 1: cut to 32 bits it would be 1, a valid theme, so the range has to be checked
    // before the number is narrowed.
    for (const char *bad : {"7", "-1", "3abc", "abc", " 2", "99999999999999999999", "4294967297", ""}) {
        SCOPED_TRACE(bad);
        int r = 0;
        app_options opt = parse({"--theme", "2", "--theme", bad}, &r);
        EXPECT_EQ(r, APP_OPTIONS_BAD_VALUE);
        EXPECT_EQ(std::string(opt.error),
                  "--theme \"" + std::string(bad) + "\" is not a theme: give a number from 0 to 6");
    }
}

TEST(AppOptions, NumbersAreClampedNotOverflowed) {
    // A pick is held to 0 to 12 without an error, so 40 gives 12 and -3 gives 0.
    EXPECT_EQ(parse({"--pick", "40"}).pick, 12);
    EXPECT_EQ(parse({"--pick", "-3"}).pick, 0);
    EXPECT_EQ(parse({"--pick", "5"}).pick, 5);
    EXPECT_EQ(parse({"--pick", "99999999999999999999"}).pick, 12);
    EXPECT_EQ(parse({"--shot-frames", "99999999999999999999"}).shot_frames, INT32_MAX);
    // One more than INT32_MAX, and the next line one less than INT32_MIN: the nearest values that
    // no longer fit, where a plain conversion could flip the sign.
    EXPECT_EQ(parse({"--shot-frames", "2147483648"}).shot_frames, INT32_MAX);
    EXPECT_EQ(parse({"--shot-frames", "-2147483649"}).shot_frames, INT32_MIN);
    EXPECT_EQ(parse({"--inst", "3"}).inst, 3);
    EXPECT_FLOAT_EQ(parse({"--list-scroll", "12.5"}).list_scroll, 12.5f);
    // 1e12 is a finite number, so it is clamped to 1e9. 1e400 is too large even for a double and
    // is refused in the table below.
    EXPECT_FLOAT_EQ(parse({"--list-scroll", "1e12"}).list_scroll, 1e9f);
    int32_t n = 7;
    // With no text to read the function returns 0 and leaves its output alone: the 7 stored
    // beforehand is still there.
    EXPECT_EQ(app_option_int(nullptr, 1, 5, &n), 0);
    EXPECT_EQ(n, 7);
    /* What is no number is refused, not read as 0. */
    struct Bad {
        const char *option, *value, *error;
    } bad[] = {
        {"--shot-frames", "none", "--shot-frames \"none\" is not a whole number"},
        {"--inst", "x", "--inst \"x\" is not a whole number"},
        {"--pick", "3.5", "--pick \"3.5\" is not a whole number"},
        {"--list-scroll", "nan", "--list-scroll \"nan\" is not a number of pixels"},
        {"--list-scroll", "1e400", "--list-scroll \"1e400\" is not a number of pixels"},
        {"--list-scroll", "12px", "--list-scroll \"12px\" is not a number of pixels"},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.value);
        int r = 0;
        app_options opt = parse({b.option, b.value}, &r);
        EXPECT_EQ(r, APP_OPTIONS_BAD_VALUE);
        EXPECT_STREQ(opt.error, b.error);
    }
}

TEST(AppOptions, ValuesFlagsAndTheLaterCopy) {
    app_options opt = parse({"--host",      "a:1",           "--user",       "ann",        "--pass",
                             "pw",          "--data",        "/tmp/d",       "--register", "--autoconnect",
                             "--goto",      "recover",       "--screenshot", "s.png",      "--status",
                             "hello",       "--chat",        "bob",          "--say",      "hi",
                             "--sticker",   "wave",          "--attach",     "f.txt",      "--verify",
                             "--groupinfo", "--makegroup",   "b,c,",         "--invite",   "--search",
                             "q",           "--selftest-md", "--host",       "b:2"});
    EXPECT_STREQ(opt.host, "b:2"); /* the later copy wins */
    EXPECT_STREQ(opt.user, "ann");
    EXPECT_STREQ(opt.pass, "pw");
    EXPECT_STREQ(opt.data, "/tmp/d");
    EXPECT_EQ(opt.register_account, 1);
    EXPECT_EQ(opt.autoconnect, 1);
    EXPECT_STREQ(opt.go_to, "recover");
    EXPECT_STREQ(opt.screenshot, "s.png");
    EXPECT_STREQ(opt.status, "hello");
    EXPECT_STREQ(opt.chat, "bob");
    EXPECT_STREQ(opt.say, "hi");
    EXPECT_STREQ(opt.sticker, "wave");
    EXPECT_STREQ(opt.attach, "f.txt");
    EXPECT_EQ(opt.verify, 1);
    EXPECT_EQ(opt.groupinfo, 1);
    // The list is kept as one string, trailing comma included; the parse does not split it.
    EXPECT_STREQ(opt.makegroup, "b,c,");
    EXPECT_EQ(opt.invite, 1);
    EXPECT_STREQ(opt.search, "q");
    EXPECT_EQ(opt.selftest_md, 1);
    // The later copy wins for numbers as well as for text.
    EXPECT_EQ(parse({"--theme", "2", "--theme", "5"}).theme, 5);
}

TEST(AppOptions, UnknownArgumentsAndMissingValues) {
    int r = -100;
    app_options opt = parse({"--frobnicate", "stray", "-v", "--data", "d"}, &r);
    EXPECT_EQ(r, APP_OPTIONS_OK); /* what names no option is skipped */
    EXPECT_STREQ(opt.data, "d");
    EXPECT_EQ(opt.info, APP_INFO_NONE);
    EXPECT_STREQ(opt.unknown, "--frobnicate"); /* the first, for the program's warning */
    // A bare word and a lone dash are skipped without being reported. --data-dir is not reported
    // either: it names no option, so --data takes it as its value.
    EXPECT_EQ(parse({"stray", "-", "--data", "--data-dir"}).unknown, nullptr);
    /* A value that begins like an option but names none is a value. */
    opt = parse({"--user", "--registered", "--say", "-so it goes", "--list-scroll", "-5"}, &r);
    EXPECT_EQ(r, APP_OPTIONS_OK);
    EXPECT_STREQ(opt.user, "--registered");
    EXPECT_STREQ(opt.say, "-so it goes");
    EXPECT_FLOAT_EQ(opt.list_scroll, -5.0f);
    /* Names are compared whole. */
    opt = parse({"--hostname", "x", "--host=y"});
    // Neither a longer name nor the form with an equals sign counts as --host, so the host stays
    // unset.
    EXPECT_EQ(opt.host, nullptr);
    /* An option without its value is refused, whatever it takes. */
    for (const char *option : {"--host", "--user", "--winsize", "--theme", "--goto", "--makegroup"}) {
        SCOPED_TRACE(option);
        // The option comes last, so nothing follows it to serve as a value. --register stands
        // before it to show that what was already parsed is kept.
        opt = parse({"--register", option}, &r);
        EXPECT_EQ(r, APP_OPTIONS_MISSING_VALUE);
        EXPECT_EQ(opt.register_account, 1);
        const std::string error = opt.error;
        // rfind with position 0 can match only at the start, so this tests a prefix. The rest of
        // the message is the form of the value, which differs from option to option.
        EXPECT_EQ(error.rfind(std::string(option) + " needs a value: " + option + " ", 0), 0u) << error;
    }
    EXPECT_STREQ(parse({"--host"}).error, "--host needs a value: --host HOST:PORT");
    /* The parse stops at what it refuses. */
    opt = parse({"--user", "ann", "--winsize", "big", "--pass", "pw"}, &r);
    EXPECT_EQ(r, APP_OPTIONS_BAD_VALUE);
    // After a refusal the options are partly filled: user came before the bad size and is set,
    // pass came after it and was never read.
    EXPECT_STREQ(opt.user, "ann");
    EXPECT_EQ(opt.pass, nullptr);
}

/* An option whose value is another option was left without its value:
 * taking the option as the value would lose what it asks for (the host
 * "--screenshot" and a window opened instead of a capture). */
TEST(AppOptions, ValueThatIsAnOptionIsRefused) {
    struct Case {
        std::vector<std::string> args;
        const char *error;
    } cases[] = {
        {{"--host", "--screenshot", "shot.png"},
         "--host needs a value, and --screenshot is an option: --host HOST:PORT"},
        {{"--user", "--register"}, "--user needs a value, and --register is an option: --user NAME"},
        {{"--theme", "--winsize", "400x400"}, "--theme needs a value, and --winsize is an option: --theme N"},
        {{"--goto", "--autoconnect"}, "--goto needs a value, and --autoconnect is an option: --goto SCREEN"},
        {{"--data", "--help"}, "--data needs a value, and --help is an option: --data DIR"},
        {{"--say", "-h"}, "--say needs a value, and -h is an option: --say TEXT"},
        {{"--screenshot", "--version"}, "--screenshot needs a value, and --version is an option: --screenshot FILE"},
    };
    for (const Case &c : cases) {
        // Reads the first two arguments, so each row needs at least two.
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        int r = 0;
        app_options opt = parse(c.args, &r);
        EXPECT_EQ(r, APP_OPTIONS_MISSING_VALUE);
        EXPECT_STREQ(opt.error, c.error);
        // The option found in the value's place is not carried out either: --screenshot sets no
        // file, and --help or --version sets no info.
        EXPECT_EQ(opt.screenshot, nullptr);
        EXPECT_EQ(opt.info, APP_INFO_NONE);
    }
}

TEST(AppOptions, HelpAndVersion) {
    EXPECT_EQ(parse({"--help"}).info, APP_INFO_HELP);
    EXPECT_EQ(parse({"-h"}).info, APP_INFO_HELP);
    EXPECT_EQ(parse({"--version"}).info, APP_INFO_VERSION);
    // Here the first request stands, unlike options with values, where the later copy wins.
    EXPECT_EQ(parse({"--version", "--help"}).info, APP_INFO_VERSION);
    EXPECT_EQ(parse({"--data", "--help"}).info, APP_INFO_NONE);
}

}  // namespace
